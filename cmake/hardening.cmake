# Compiler and linker hardening of what ships (the release and bench
# presets turn it on; the sanitizer, fuzz and lint builds leave it off, as
# their own instrumentation covers the same ground). What Debian's
# dpkg-buildflags gives with hardening=+all, plus the control-flow checks:
#   - a canary in every function with an array or an address taken;
#   - glibc's checked variants of the string and I/O calls whose buffer size
#     the compiler knows (needs -O, which Release has);
#   - stack probes, so a large frame cannot jump over the guard page;
#   - indirect-branch landing pads (amd64 IBT/shadow stack markers; arm64
#     BTI and return-address signing);
#   - a position-independent executable, its relocations read-only once
#     resolved at start (the image's static binary is static-pie, set where
#     it is linked).
# tests/packaging/hardening_test.py checks each artefact for them.
option(VANTOREL_HARDEN "Build with the compiler and linker hardening of the shipped binaries" OFF)
if(NOT VANTOREL_HARDEN)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "VANTOREL_HARDEN is written for g++")
endif()

add_compile_options(-fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-mbranch-protection=standard)
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
add_link_options(-Wl,-z,relro,-z,now)
# Relative relocations packed (DT_RELR, read by glibc 2.36 and later): the
# loader goes through about 7 KiB of them at start instead of 0.5 MiB, and
# that half MiB no longer stays resident. Not hardening, but it belongs to
# the same position-independent link. Debian 12's aarch64 linker only warns
# that it ignores the option, so amd64 alone asks for it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

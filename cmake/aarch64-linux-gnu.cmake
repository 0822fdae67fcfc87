# Cross build for 64-bit ARM with Debian's cross compiler and the arm64
# development packages installed beside the native ones (multiarch):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# scripts/install-deps arm64 installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and CMake package files are found in the arm64 multiarch folder
# (/usr/lib/aarch64-linux-gnu) through the library architecture; headers
# shared by both architectures stay in /usr/include. pkg-config reads the
# arm64 .pc files only. Programs run during the build (protoc, gzip) are the
# build machine's.
# yaml-cpp's arm64 development files sit apart (scripts/install-deps says why).
list(APPEND CMAKE_PREFIX_PATH /opt/vantorel-cross/aarch64-linux-gnu/usr)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The build runs the binary it made (the manual page and the completions
# come from it): user-mode emulation, called directly.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# The libFuzzer build (VANTOREL_FUZZ=ON), included by the top-level list
# before the modules: every module library is compiled with coverage
# instrumentation and ASan/UBSan, and the fuzz targets under fuzz/ link
# libFuzzer (the top-level list adds fuzz/ after the modules). Needs clang 16 (CMAKE_CXX_COMPILER=clang++-16); see fuzz/README.md.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "VANTOREL_FUZZ needs clang 16 or later: -DCMAKE_CXX_COMPILER=clang++-16")
endif()
# Library assertions (Beast's, libstdc++'s) stay on: the fuzz build is
# there to reach them.
string(TOUPPER "${CMAKE_BUILD_TYPE}" vantorel_fuzz_config)
if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vantorel_fuzz_config}}" MATCHES "NDEBUG")
  message(FATAL_ERROR "The fuzz build keeps assertions on: use CMAKE_BUILD_TYPE=Fuzz, not ${CMAKE_BUILD_TYPE}")
endif()
set(VANTOREL_TESTS OFF CACHE BOOL "" FORCE)
# libstdc++ 12 only declares <expected> when the compiler announces the
# concepts level of C++23, which clang 16 implements but does not announce.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
# Boost 1.74's Asio only looks for the coroutines TS on clang; clang 16 has
# the standard ones, which Asio then uses through <coroutine>.
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
# DWARF 4: the stack traces go through Debian's default llvm-symbolizer (14).
add_compile_options(-O1 -g -gdwarf-4 -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

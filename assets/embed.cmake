# Writes a C++ source that holds asset files byte for byte.
# Run in script mode:
#   cmake -DOUTPUT=<file.cpp> "-DASSETS=<path>=<Function>|..." -P embed.cmake
# Each asset becomes `std::string_view vantorel::assets::<Function>()`.
# A trailing zero byte keeps the array non-empty for an empty file; it is
# not part of the view.
cmake_minimum_required(VERSION 3.25)

set(body "// Generated from the files under assets/ at build time; do not edit.\n")
string(APPEND body "#include \"app/assets.hpp\"\n\nnamespace vantorel::assets {\nnamespace {\n")
set(functions "")
string(REPLACE "|" ";" assetList "${ASSETS}")
foreach(entry IN LISTS assetList)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 fn)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # 32 bytes per line keeps the generated file readable.
  set(bytes "")
  set(pos 0)
  while(pos LESS hexLength)
    string(SUBSTRING "${hex}" ${pos} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
    string(APPEND bytes "${chunk}\n    ")
    math(EXPR pos "${pos} + 64")
  endwhile()
  string(APPEND body "constexpr unsigned char k${fn}[] = {\n    ${bytes}0x00};\n")
  string(APPEND functions
    "std::string_view ${fn}() {\n"
    "  static_assert(sizeof(k${fn}) == ${size} + 1);\n"
    "  return {reinterpret_cast<const char*>(k${fn}), ${size}};\n}\n")
endforeach()
string(APPEND body "}  // namespace\n\n${functions}\n}  // namespace vantorel::assets\n")

file(WRITE "${OUTPUT}" "${body}")

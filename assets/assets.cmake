# The library `vantorel_assets`: the landing page template, its style sheet
# and the icon, compiled into the program so it needs no files at run time.
# Included from the app module's CMakeLists.txt.
set(_vantorel_asset_dir ${PROJECT_SOURCE_DIR}/assets)
# "|" between entries: a ";" list would be split into separate arguments.
set(_vantorel_asset_list
  "${_vantorel_asset_dir}/landing_page.html.tmpl=LandingPageTemplate|${_vantorel_asset_dir}/landing_page.css=LandingPageStyle|${_vantorel_asset_dir}/favicon.ico=Favicon")
set(_vantorel_asset_files
  ${_vantorel_asset_dir}/landing_page.html.tmpl
  ${_vantorel_asset_dir}/landing_page.css
  ${_vantorel_asset_dir}/favicon.ico)
set(_vantorel_asset_cpp ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)

add_custom_command(
  OUTPUT ${_vantorel_asset_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${_vantorel_asset_cpp}"
          "-DASSETS=${_vantorel_asset_list}" -P ${_vantorel_asset_dir}/embed.cmake
  DEPENDS ${_vantorel_asset_dir}/embed.cmake ${_vantorel_asset_files}
  COMMENT "Embedding landing page and icon"
  VERBATIM)

add_library(vantorel_assets STATIC ${_vantorel_asset_cpp})
target_include_directories(vantorel_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)

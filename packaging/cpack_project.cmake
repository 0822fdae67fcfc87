# Read by cpack before it builds the package: every file and member of the
# package gets the time of the newest changelog entry instead of the time of
# the build, so two builds of one tree give the same package. A time set by
# the caller (SOURCE_DATE_EPOCH) wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS "${CPACK_VANTOREL_CHANGELOG}" _trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" _date "${_trailer}")
  execute_process(COMMAND date -u -d "${_date}" +%s OUTPUT_VARIABLE _epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _epoch STREQUAL "")
    message(FATAL_ERROR "no date in the changelog's first entry: ${_trailer}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
endif()
# dpkg-shlibdeps reads a cross-built binary with the tools and the library
# database of the package's architecture.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()

# Install layout and the Debian package (cpack -G DEB).
#
# Paths come from GNUInstallDirs. The prefix is /usr, for which
# GNUInstallDirs maps the configuration and state folders to /etc and /var
# rather than /usr/etc and /usr/var.
# CMake's own /usr/local default is replaced too, also in build folders
# configured before this rule existed: the package is laid out for Debian.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(VANTOREL_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Folder of systemd system units")
set(VANTOREL_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvik-exporter")
set(VANTOREL_LOG_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/orvik-exporter")
set(VANTOREL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vantorel")
set(_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(_pkg_gen "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_pkg_gen}")

# Directories in the package are 0755 whatever the umask of the builder.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual page and the completion scripts come from the binary itself, so
# they never drift from the option table. gzip -n keeps the output
# reproducible (no name, no time stamp).
# A cross build runs its binary under the emulator the toolchain names.
add_custom_command(
  OUTPUT "${_pkg_gen}/vantorel.1.gz" "${_pkg_gen}/vantorel.bash" "${_pkg_gen}/_vantorel"
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:vantorel>" --help-man > "${_pkg_gen}/vantorel.1"
  COMMAND gzip -9nf "${_pkg_gen}/vantorel.1"
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:vantorel>" --completion-script-bash
          > "${_pkg_gen}/vantorel.bash"
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:vantorel>" --completion-script-zsh
          > "${_pkg_gen}/_vantorel"
  DEPENDS vantorel
  COMMENT "Generating the manual page and shell completions"
  VERBATIM)
add_custom_command(
  OUTPUT "${_pkg_gen}/changelog.gz"
  COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh "${_pkg_src}/changelog" "${_pkg_gen}/changelog.gz"
  DEPENDS "${_pkg_src}/changelog"
  VERBATIM)
add_custom_target(vantorel_package_files ALL
  DEPENDS "${_pkg_gen}/vantorel.1.gz" "${_pkg_gen}/vantorel.bash" "${_pkg_gen}/_vantorel"
          "${_pkg_gen}/changelog.gz")


install(TARGETS vantorel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${_pkg_src}/vantorel.service" DESTINATION "${VANTOREL_SYSTEMD_UNIT_DIR}")
install(FILES "${_pkg_src}/vantorel.yaml" DESTINATION "${VANTOREL_CONFIG_DIR}")
# The web configuration sample: it turns nothing on until the operator edits
# it and names it with --web.config.file.
install(FILES "${_pkg_src}/web-config.yml" DESTINATION "${VANTOREL_CONFIG_DIR}")
install(FILES "${_pkg_src}/vantorel.default" DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default"
        RENAME vantorel)
install(DIRECTORY DESTINATION "${VANTOREL_LOG_DIR}")
install(FILES "${_pkg_gen}/vantorel.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_pkg_gen}/vantorel.bash" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions"
        RENAME vantorel)
install(FILES "${_pkg_gen}/_vantorel" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions")
install(FILES "${_pkg_src}/copyright" "${_pkg_gen}/changelog.gz" DESTINATION "${VANTOREL_DOC_DIR}")

set(CPACK_PACKAGE_NAME "vantorel")
set(CPACK_PACKAGE_VENDOR "vantorel developers")
set(CPACK_PACKAGE_CONTACT "vantorel developers <vantorel@vantorel.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for syslog-ng statistics")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's name for the architecture the binary is built for; a cross build
# must not take the build machine's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VANTOREL_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
  set(VANTOREL_DEB_ARCH amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VANTOREL_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VANTOREL_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "syslog-ng-core")
# The extended description; CPack puts the summary line in front of it and
# indents it as control files require.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vantorel asks the syslog-ng log daemon for its statistics over the control
socket on every scrape and publishes the message counters of its sources
and destinations, and whether syslog-ng could be reached, in the Prometheus
text and protobuf exposition formats.

The package holds a hardened systemd unit, a sample configuration, the
manual page and bash and zsh completions.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_pkg_src}/conffiles" "${_pkg_src}/postinst" "${_pkg_src}/prerm" "${_pkg_src}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_VANTOREL_CHANGELOG "${_pkg_src}/changelog")
set(CPACK_PROJECT_CONFIG_FILE "${_pkg_src}/cpack_project.cmake")
include(CPack)

# The Debian package, built by CPack from the release build:
#   cmake --build --preset release && (cd build/release && cpack -G DEB)
# (scripts/package.sh does both). The package holds the install tree under
# /opt/norreld and, as the component "deb" that a plain install leaves out,
# what only a package carries: the live settings as a conffile, the unit in
# /lib/systemd/system, the man pages, the Debian documentation files.

set(norrel_pkg ${CMAKE_BINARY_DIR}/package)
set(norrel_pkg_prefix /opt/norreld)
set(NORREL_PACKAGE_MAINTAINER "norreld developers <norreld@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# Man pages from their scdoc sources, compressed as Debian installs them.
find_program(NORREL_SCDOC scdoc)
find_program(NORREL_GZIP gzip)
set(norrel_man_sources norreld.8 norrel-send.1 norrel-fec.1)
if(NORREL_SCDOC AND NORREL_GZIP)
  set(norrel_man_outputs "")
  foreach(page ${norrel_man_sources})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(out ${norrel_pkg}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${norrel_pkg}/man
      COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" ${NORREL_SCDOC} ${src} ${NORREL_GZIP} ${out}
      DEPENDS ${src} VERBATIM)
    list(APPEND norrel_man_outputs ${out})
    install(FILES ${out} DESTINATION /usr/share/man/man${section} COMPONENT deb EXCLUDE_FROM_ALL)
  endforeach()
  add_custom_target(norrel_man ALL DEPENDS ${norrel_man_outputs})
else()
  message(STATUS "scdoc not found: no man pages, and no Debian package")
endif()

# The unit, naming the package's folder.
set(NORREL_PREFIX ${norrel_pkg_prefix})
configure_file(${PROJECT_SOURCE_DIR}/packaging/norreld.service.in ${norrel_pkg}/norreld.service @ONLY)
install(FILES ${norrel_pkg}/norreld.service DESTINATION /lib/systemd/system
        COMPONENT deb EXCLUDE_FROM_ALL)

# Live settings: a conffile, so dpkg keeps the operator's edits on upgrade;
# the sample beside it always shows the shipped version.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/norreld.conf.sample DESTINATION . RENAME norreld.conf
        COMPONENT deb EXCLUDE_FROM_ALL)

# Debian documentation files; the changelog's date follows SOURCE_DATE_EPOCH.
string(TIMESTAMP norrel_pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${norrel_pkg}/changelog
  "norreld (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Built from the norreld source tree.\n\n"
  " -- ${NORREL_PACKAGE_MAINTAINER}  ${norrel_pkg_date}\n")
add_custom_command(OUTPUT ${norrel_pkg}/changelog.gz
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${norrel_pkg}/changelog ${norrel_pkg}/changelog.gz
  DEPENDS ${norrel_pkg}/changelog VERBATIM)
add_custom_target(norrel_changelog ALL DEPENDS ${norrel_pkg}/changelog.gz)
install(FILES ${norrel_pkg}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION /usr/share/doc/norreld COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.test.yml
        DESTINATION /usr/share/norreld/prometheus COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME norreld COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norreld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NORREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receiving station of a multicast file distribution service")
set(CPACK_PACKAGE_DESCRIPTION
  "norreld listens on a control channel for transmissions that a distribution\n"
  "server announces, joins each data channel over IP multicast UDP, repairs\n"
  "losses with a Reed-Solomon erasure code from a separate FEC file and\n"
  "delivers finished files below its download directories. It runs as the\n"
  "system service norreld.service. The tools norrel-send and norrel-fec come\n"
  "with it.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Absolute destinations (/usr/share, /lib) land in the staging folder too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${norrel_pkg_prefix})
set(CPACK_STRIP_FILES ON)
# One package from these components: the tree's own unit (component tree)
# stays out.
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_DIRECTORY ${norrel_pkg})
include(CPack)

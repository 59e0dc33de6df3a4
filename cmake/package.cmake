# Two Debian packages from one build, by CPack (scripts/package.sh builds
# them with dpkg-buildflags' hardening):
#   norreld         the station, headless: nothing of a window system among
#                   its dependencies
#   norreld-window  the operator window and tray icon, norreld-window.so,
#                   which norreld loads when a display is there
# Where the files go:
#   /usr/lib/norreld/norreld            the program; /usr/sbin/norreld links to it
#   /usr/lib/norreld/norreld.conf       a link to /etc/norreld/norreld.conf, the
#                                       settings (a conffile), so that they are
#                                       found beside the program
#   /usr/lib/norreld/modules/norreld-window.so  the window (norreld-window)
#   /usr/bin/norrel-send, /usr/bin/norrel-fec
#   /usr/share/norreld/web/             the web root's status page
#   /usr/share/doc/norreld/examples/    the sample pages and the CGI example
# The postinst makes the state: /var/lib/norreld (the working directory, with
# tmp/, downloads/ and the link web -> /usr/share/norreld/web), /var/log/norreld
# (log and status files) and /var/cache/norreld (the FEC matrix cache).
#   cmake --build build/package && (cd build/package && cpack -G DEB)

set(norrel_pkg ${CMAKE_BINARY_DIR}/package)
set(NORREL_PACKAGE_MAINTAINER "norreld developers <norreld@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(norrel_deb_src ${PROJECT_SOURCE_DIR}/packaging/debian)
set(norrel_doc /usr/share/doc/norreld)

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
    install(FILES ${out} DESTINATION /usr/share/man/man${section} COMPONENT station EXCLUDE_FROM_ALL)
  endforeach()
  add_custom_target(norrel_man ALL DEPENDS ${norrel_man_outputs})
else()
  message(STATUS "scdoc not found: no man pages, and no Debian package")
endif()

# The settings: the sample with the folders of the package.
set(norrel_sample ${PROJECT_SOURCE_DIR}/packaging/norreld.conf.sample)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${norrel_sample})
file(READ ${norrel_sample} norrel_conf)
string(FIND "${norrel_conf}" "[NORRELD]" norrel_section)
string(SUBSTRING "${norrel_conf}" ${norrel_section} -1 norrel_conf)
foreach(pair "log/=/var/log/norreld/" "downloads/=/var/lib/norreld/downloads/"
             "tmp/=/var/lib/norreld/tmp/" "fec/=/var/cache/norreld/")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(REPLACE "=%EXEPATH%${from}\n" "=${to}\n" norrel_conf "${norrel_conf}")
endforeach()
if(norrel_conf MATCHES "%EXEPATH%")
  message(FATAL_ERROR "packaging/norreld.conf.sample names a folder the package has no place for")
endif()
file(WRITE ${norrel_pkg}/norreld.conf
  "; norreld settings, read at start. Lines without \"=\" (like this one) are\n"
  "; ignored. Directories end with \"/\". Keys not given keep their defaults\n"
  "; (norreld(8)). systemctl reload norreld reads TrustedSenders,\n"
  "; StatusAllowFrom, MinFreeMB, TempMaxAgeDays and AlarmSilenceMinutes again.\n"
  "${norrel_conf}")
install(FILES ${norrel_pkg}/norreld.conf DESTINATION /etc/norreld COMPONENT station EXCLUDE_FROM_ALL)

# Links, made here and installed as links.
file(MAKE_DIRECTORY ${norrel_pkg}/links/sbin ${norrel_pkg}/links/lib)
file(CREATE_LINK /etc/norreld/norreld.conf ${norrel_pkg}/links/lib/norreld.conf SYMBOLIC)
file(CREATE_LINK ../lib/norreld/norreld ${norrel_pkg}/links/sbin/norreld SYMBOLIC)
install(FILES ${norrel_pkg}/links/lib/norreld.conf DESTINATION /usr/lib/norreld
        COMPONENT station EXCLUDE_FROM_ALL)
install(FILES ${norrel_pkg}/links/sbin/norreld DESTINATION /usr/sbin COMPONENT station EXCLUDE_FROM_ALL)

# Programs, stripped as Debian strips them (no .comment or .note sections).
install(TARGETS norreld RUNTIME DESTINATION /usr/lib/norreld COMPONENT station EXCLUDE_FROM_ALL)
set(norrel_stripped /usr/lib/norreld/norreld)
foreach(tool norrel-send norrel-fec)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION /usr/bin COMPONENT station EXCLUDE_FROM_ALL)
    list(APPEND norrel_stripped /usr/bin/${tool})
  endif()
endforeach()
install(CODE "
  foreach(f ${norrel_stripped})
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${f}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()" COMPONENT station EXCLUDE_FROM_ALL)

# The web root holds the status page only.
install(FILES ${PROJECT_SOURCE_DIR}/web/webroot/status.htm DESTINATION /usr/share/norreld/web
        COMPONENT station EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/webroot/ DESTINATION ${norrel_doc}/examples/web
        USE_SOURCE_PERMISSIONS COMPONENT station EXCLUDE_FROM_ALL PATTERN status.htm EXCLUDE)

# Prometheus rules for a fleet of stations, with their tests.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.test.yml
        DESTINATION /usr/share/norreld/prometheus COMPONENT station EXCLUDE_FROM_ALL)

# The unit.
set(NORREL_EXEC /usr/sbin/norreld)
set(NORREL_WORKDIR /var/lib/norreld)
set(NORREL_WRITABLE [[# Made with these modes at a start when missing, and writable in the sandbox:
# the working directory with tmp/ and downloads/, the log and status files,
# the FEC matrix cache.
StateDirectory=norreld
StateDirectoryMode=0750
LogsDirectory=norreld
LogsDirectoryMode=0755
CacheDirectory=norreld
CacheDirectoryMode=0750]])
configure_file(${PROJECT_SOURCE_DIR}/packaging/norreld.service.in ${norrel_pkg}/norreld.service @ONLY)
install(FILES ${norrel_pkg}/norreld.service DESTINATION /lib/systemd/system
        COMPONENT station EXCLUDE_FROM_ALL)

# Documentation files of both packages. The changelog's newest entry must be
# this version.
set(norrel_changelog ${norrel_deb_src}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${norrel_changelog})
file(STRINGS ${norrel_changelog} norrel_top LIMIT_COUNT 1)
if(NOT norrel_top MATCHES "^norreld \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${norrel_top}', not version ${PROJECT_VERSION}")
endif()
foreach(doc changelog README.Debian)
  add_custom_command(OUTPUT ${norrel_pkg}/${doc}.gz
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${norrel_deb_src}/${doc} ${norrel_pkg}/${doc}.gz
    DEPENDS ${norrel_deb_src}/${doc} VERBATIM)
endforeach()
add_custom_target(norrel_changelog ALL DEPENDS ${norrel_pkg}/changelog.gz ${norrel_pkg}/README.Debian.gz)
install(FILES ${norrel_pkg}/changelog.gz ${norrel_pkg}/README.Debian.gz ${norrel_deb_src}/copyright
        DESTINATION ${norrel_doc} COMPONENT station EXCLUDE_FROM_ALL)
install(FILES ${norrel_deb_src}/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME norreld COMPONENT station EXCLUDE_FROM_ALL)

set(CPACK_COMPONENTS_ALL station)
if(TARGET norreld-window)
  install(TARGETS norreld-window LIBRARY DESTINATION /usr/lib/norreld/modules
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT window EXCLUDE_FROM_ALL)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    --strip-unneeded \"\$ENV{DESTDIR}/usr/lib/norreld/modules/norreld-window.so\"
                    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT window EXCLUDE_FROM_ALL)
  install(FILES ${norrel_pkg}/changelog.gz ${norrel_deb_src}/copyright
          DESTINATION /usr/share/doc/norreld-window COMPONENT window EXCLUDE_FROM_ALL)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norreld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NORREL_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_STATION_PACKAGE_NAME norreld)
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA
  ${norrel_deb_src}/preinst ${norrel_deb_src}/postinst ${norrel_deb_src}/prerm
  ${norrel_deb_src}/postrm ${norrel_deb_src}/conffiles)
set(CPACK_DEBIAN_STATION_DESCRIPTION
  "receiving station of a multicast file distribution service\n"
  "norreld listens on a control channel for transmissions that a distribution\n"
  "server announces, joins each data channel over IP multicast UDP, repairs\n"
  "losses with a Reed-Solomon erasure code from a separate FEC file and\n"
  "delivers finished files below its download directories. It runs as the\n"
  "system service norreld.service, headless. The tools norrel-send and\n"
  "norrel-fec come with it; the operator window is in norreld-window.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME norreld-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "norreld (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
  "operator window of the norreld receiving station\n"
  "The small window and tray icon of norreld: the operator picks the network\n"
  "interface that receives the multicast traffic, sees its MAC address, the\n"
  "channel's online information and the reception status, and opens the\n"
  "download folder. norreld loads it when it runs with a display.")
foreach(v CPACK_DEBIAN_STATION_DESCRIPTION CPACK_DEBIAN_WINDOW_DESCRIPTION)
  string(REPLACE ";" "" ${v} "${${v}}")
endforeach()
# Absolute destinations (/usr, /etc, /lib) land in the staging folder too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${norrel_pkg})
include(CPack)

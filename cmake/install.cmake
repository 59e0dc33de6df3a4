# A plain install: one folder, in which norreld finds its settings, its
# window module and the web root beside the program (the Debian packages of
# cmake/package.cmake put the same files where FHS wants them).
#   cmake --install build/release [--prefix DIR]   (default /opt/norreld)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/norreld CACHE PATH "Install folder" FORCE)
endif()

set(norrel_installed norreld)
foreach(tool norrel-send norrel-fec)
  if(TARGET ${tool})
    list(APPEND norrel_installed ${tool})
  endif()
endforeach()
install(TARGETS ${norrel_installed} RUNTIME DESTINATION .)
if(TARGET norreld-window)
  install(TARGETS norreld-window LIBRARY DESTINATION modules
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
# The web root serves the status page only; the sample pages and the CGI
# example are for the operator to copy in.
install(FILES ${PROJECT_SOURCE_DIR}/web/webroot/status.htm DESTINATION web)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/webroot/ DESTINATION examples/web USE_SOURCE_PERMISSIONS
        PATTERN status.htm EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/norreld.conf.sample DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
# The unit names the folder chosen at install time, also with --prefix (a
# component of its own, which the packages leave out).
set(NORREL_UNIT_IN ${PROJECT_SOURCE_DIR}/packaging/norreld.service.in)
install(CODE "set(NORREL_UNIT_IN \"${NORREL_UNIT_IN}\")" COMPONENT tree)
install(CODE [[
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(p "${CMAKE_INSTALL_PREFIX}")
  set(NORREL_EXEC "${p}/norreld")
  set(NORREL_WORKDIR "${p}")
  set(NORREL_WRITABLE "ReadWritePaths=-${p}/log -${p}/tmp -${p}/fec -${p}/downloads")
  configure_file("${NORREL_UNIT_IN}" "${prefix}/norreld.service" @ONLY)
  message(STATUS "Installing: ${prefix}/norreld.service")
]] COMPONENT tree)
# Prometheus rules for a fleet of stations (the package puts them under
# /usr/share/norreld/prometheus).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.test.yml
        DESTINATION prometheus COMPONENT tree)

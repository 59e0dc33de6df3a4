# Install layout: one folder, as norreld expects it (settings, log, web root
# and working folders beside the program).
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
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/webroot/ DESTINATION web USE_SOURCE_PERMISSIONS)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/norreld.conf.sample DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# The unit names the folder chosen at install time, also with --prefix. The
# package carries its own copy under /lib/systemd/system (cmake/package.cmake),
# so this one is a component of its own that the package leaves out.
set(NORREL_UNIT_IN ${PROJECT_SOURCE_DIR}/packaging/norreld.service.in)
install(CODE "set(NORREL_UNIT_IN \"${NORREL_UNIT_IN}\")" COMPONENT tree)
install(CODE [[
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(NORREL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  configure_file("${NORREL_UNIT_IN}" "${prefix}/norreld.service" @ONLY)
  message(STATUS "Installing: ${prefix}/norreld.service")
]] COMPONENT tree)
# Prometheus rules for a fleet of stations (the package puts them under
# /usr/share/norreld/prometheus).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/prometheus/norreld-alerts.test.yml
        DESTINATION prometheus COMPONENT tree)

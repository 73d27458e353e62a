# The agent's Debian package, zembrant-portal, from the same tree: the
# executable, its systemd unit, its configuration file, its manual page and
# its copyright and changelog.
# Included by packaging/CMakeLists.txt before CPack. The tool's own files
# (installed without a component) stay in the package zembrant.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/portal.8.gz
  COMMAND ${ZEMBRANT_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/portal/portal.8 > ${CMAKE_CURRENT_BINARY_DIR}/portal.8.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/portal/portal.8
  COMMENT "Compressing the manual page portal(8)"
  VERBATIM)
add_custom_target(zembrant_portal_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/portal.8.gz)

# The agent's files form their own install component, left out of a plain
# `cmake --install` (which installs the tool, also as a user under
# --prefix ~/.local): `cmake --install build --component portal` installs
# them, and the package zembrant-portal is made of them.
install(TARGETS portal RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT portal EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/portal/zembrant-portal.service
  DESTINATION lib/systemd/system COMPONENT portal EXCLUDE_FROM_ALL)
# The configuration goes to the configuration directory of the prefix given
# at install time (--prefix may differ from the build's): /etc for the
# prefixes / and /usr, as GNUInstallDirs has it, which is where the package
# (installed under /usr) puts it; PREFIX/etc otherwise.
install(CODE "
  set(portal_sysconf \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(NOT IS_ABSOLUTE \"\${portal_sysconf}\")
    if(CMAKE_INSTALL_PREFIX MATCHES \"^/(usr/?)?$\")
      set(portal_sysconf \"/\${portal_sysconf}\")
    else()
      set(portal_sysconf \"\${CMAKE_INSTALL_PREFIX}/\${portal_sysconf}\")
    endif()
  endif()
  file(INSTALL DESTINATION \"\${portal_sysconf}/zembrant\" TYPE FILE
    FILES \"${CMAKE_CURRENT_SOURCE_DIR}/portal/portal.toml\")
" COMPONENT portal EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/portal.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT portal EXCLUDE_FROM_ALL)
# Every Debian package carries its own copyright and changelog.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zembrant-portal COMPONENT portal EXCLUDE_FROM_ALL)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified portal)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME zembrant)
set(CPACK_DEBIAN_PORTAL_PACKAGE_NAME zembrant-portal)
set(CPACK_DEBIAN_PORTAL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PORTAL_PACKAGE_RECOMMENDS "dbus")
set(CPACK_DEBIAN_PORTAL_PACKAGE_SUGGESTS "")
set(CPACK_DEBIAN_PORTAL_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/portal/conffiles)
# CPack puts the project's summary line first; this is the rest.
set(CPACK_COMPONENT_PORTAL_DESCRIPTION "The agent of zembrant, for the managed servers: portal serves the
zembrant tool on port 1337 over TLS 1.3 with required client
certificates. It runs commands without a shell within time and output
bounds, starts, stops, restarts and queries systemd units through D-Bus,
and reports the load averages. One audit line per call goes to the
journal.")
# The tool's package keeps the description it has always had.
set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

# What `cmake --install` lays out: the library with its header, pkg-config
# file and CMake package; the programs (their own rules, in tools/), their
# manual pages, the sample database, the examples and the service unit.
include(CMakePackageConfigHelpers)

set(CDDB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CddbClient)

install(TARGETS cddb EXPORT CddbClientTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/cddb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The CMake package, Cddb::cddb, for an installed prefix and for this build tree.
install(EXPORT CddbClientTargets NAMESPACE Cddb:: DESTINATION ${CDDB_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/CddbClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/CddbClientConfig.cmake INSTALL_DESTINATION ${CDDB_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/CddbClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/CddbClientConfig.cmake
              ${CMAKE_BINARY_DIR}/package/CddbClientConfigVersion.cmake
  DESTINATION ${CDDB_CMAKE_DIR} COMPONENT dev)
# A consumer points CddbClient_DIR at the build folder.
export(EXPORT CddbClientTargets NAMESPACE Cddb:: FILE ${CMAKE_BINARY_DIR}/CddbClientTargets.cmake)
configure_file(${CMAKE_BINARY_DIR}/package/CddbClientConfig.cmake ${CMAKE_BINARY_DIR}/CddbClientConfig.cmake COPYONLY)
configure_file(${CMAKE_BINARY_DIR}/package/CddbClientConfigVersion.cmake
  ${CMAKE_BINARY_DIR}/CddbClientConfigVersion.cmake COPYONLY)

# The service's settings: /etc for the system prefix, as GNUInstallDirs has it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CDDB_SYSCONF_DEST ${CMAKE_INSTALL_FULL_SYSCONFDIR})
else()
  set(CDDB_SYSCONF_DEST ${CMAKE_INSTALL_SYSCONFDIR})
endif()

# Files that name absolute folders are written when installing, so that
# `cmake --install --prefix DIR` puts DIR in them, not the configured prefix.
function(cddb_install_configured template destination component)
  get_filename_component(name ${template} NAME_WLE)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "RENAME" "")
  set(out ${CMAKE_BINARY_DIR}/install-time/${name})
  install(CODE "
    set(CDDB_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CDDB_FULL_BINDIR \"\${CDDB_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(CDDB_FULL_LIBDIR \"\${CDDB_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    set(CDDB_FULL_INCLUDEDIR \"\${CDDB_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
    set(CDDB_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CDDB_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    if(IS_ABSOLUTE \"${CDDB_SYSCONF_DEST}\")
      set(CDDB_FULL_SYSCONFDIR \"${CDDB_SYSCONF_DEST}\")
    else()
      set(CDDB_FULL_SYSCONFDIR \"\${CDDB_PREFIX}/${CDDB_SYSCONF_DEST}\")
    endif()
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(CDDB_LINK_NAME \"${CDDB_LINK_NAME}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/${template}\" \"${out}\" @ONLY)
  " COMPONENT ${component})
  if(arg_RENAME)
    install(FILES ${out} DESTINATION ${destination} RENAME ${arg_RENAME} COMPONENT ${component})
  else()
    install(FILES ${out} DESTINATION ${destination} COMPONENT ${component})
  endif()
endfunction()

# -lcddb-client here, -lcddb for cddb.dll.
get_target_property(CDDB_LINK_NAME cddb OUTPUT_NAME)
cddb_install_configured(cmake/cddb-client.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)

install(FILES ${CMAKE_SOURCE_DIR}/examples/query_host.c ${CMAKE_SOURCE_DIR}/examples/lookup.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)

if(CDDB_BUILD_TOOLS)
  set(CDDB_TOOLS_DOCDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Documentation folder of the programs")
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/sample-db DESTINATION ${CMAKE_INSTALL_DATADIR}/cddb COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/new-disc.xmcd DESTINATION ${CDDB_TOOLS_DOCDIR}/examples COMPONENT tools)
endif()

if(CDDB_BUILD_TOOLS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CDDB_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the service unit, relative to the prefix or absolute")
  cddb_install_configured(systemd/cddb-server.service.in ${CDDB_SYSTEMD_UNIT_DIR} tools)
  install(FILES ${CMAKE_SOURCE_DIR}/systemd/cddb-server.socket DESTINATION ${CDDB_SYSTEMD_UNIT_DIR} COMPONENT tools)
  cddb_install_configured(systemd/cddb-server.conf.in ${CDDB_SYSCONF_DEST} tools)
  cddb_install_configured(systemd/cddb-server.default.in ${CDDB_SYSCONF_DEST}/default tools RENAME cddb-server)
  add_subdirectory(man)
endif()

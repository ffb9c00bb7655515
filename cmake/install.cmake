# cmake --install: the two libraries with versioned sonames, their headers, the
# programs, pkg-config files and a CMake package config.
include(CMakePackageConfigHelpers)
set(installed_targets quorvan)
if(TARGET horvex)
  list(APPEND installed_targets horvex)
endif()
# Components, split as the Debian packages are: runtime (the libraries), dev (what a
# host is built with) and tools (the programs).
install(TARGETS ${installed_targets} EXPORT QuorvanTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvan.h ${PROJECT_SOURCE_DIR}/include/quorvan_api.h
              ${PROJECT_SOURCE_DIR}/include/horvex.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(TARGET horvex)
  set_target_properties(horvex PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
foreach(tool quorvan_tool horvex_tool)
  if(TARGET ${tool})
    # Installed programs find the libraries installed beside them under any prefix.
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
install(EXPORT QuorvanTargets NAMESPACE Quorvan:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvan COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvanConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvan)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvanConfig.cmake ${PROJECT_BINARY_DIR}/QuorvanConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvan COMPONENT dev)
# The .pc files name the prefix the files are installed under, which
# cmake --install --prefix may change after configuring: they are written at
# install time, each install its own (tests install in parallel to several
# prefixes). Under /usr they say /usr/include and /usr/lib/<triplet>, which
# pkg-config knows as the system's own folders and leaves out of the flags.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir}_DEST "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    set(PC_${dir}_DEST "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PC_LIBDIR [=[${PC_LIBDIR}]=])
  set(PC_INCLUDEDIR [=[${PC_INCLUDEDIR}]=])
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  string(MD5 pc_install \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(pc quorvan horvex)
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/\${pc}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/pkgconfig-\${pc_install}/\${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"${PC_LIBDIR_DEST}/pkgconfig\" TYPE FILE
         FILES \"${PROJECT_BINARY_DIR}/pkgconfig-\${pc_install}/\${pc}.pc\")
  endforeach()"
  COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/man/libquorvan.3 ${PROJECT_SOURCE_DIR}/man/libhorvex.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
# The programs' pages go with the programs, in the tools package.
if(TARGET quorvan_tool)
  install(FILES ${PROJECT_SOURCE_DIR}/man/quorvan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(TARGET horvex_tool)
  install(FILES ${PROJECT_SOURCE_DIR}/man/horvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

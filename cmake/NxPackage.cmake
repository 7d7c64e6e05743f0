# What `cmake --install` puts under the prefix besides the targets each
# folder installs itself (libraries, headers, programs): the two CMake
# packages (find_package(NxCom3x), find_package(ZemoGph) with the imported
# targets NxCom3x::NxCom3x and ZemoGph::ZemoGph), their pkg-config files
# (nxcom3x.pc, zemogph.pc), the demo machine, the documents and the examples.
# Every file is relocatable: it finds the prefix from its own place.
include(CMakePackageConfigHelpers)

set(NX_DEMO_DIR ${CMAKE_INSTALL_DATADIR}/nxcom3x/demo)
set(NX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/nxcom3x)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/demo/ DESTINATION ${NX_DEMO_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${NX_DOC_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${NX_DOC_DIR})

# nx_package(Name): lib/cmake/Name/ with NameConfig.cmake (from
# cmake/package/NameConfig.cmake.in), its version file and the exported
# targets of the export set NameTargets in the namespace Name::.
function(nx_package name)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/${name}Config.cmake.in
    ${CMAKE_BINARY_DIR}/package/${name}Config.cmake
    INSTALL_DESTINATION ${dir} PATH_VARS NX_DEMO_DIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${dir})
  install(FILES ${CMAKE_BINARY_DIR}/package/${name}Config.cmake
    ${CMAKE_BINARY_DIR}/package/${name}ConfigVersion.cmake DESTINATION ${dir})
endfunction()
nx_package(NxCom3x)
nx_package(ZemoGph)

# pkg-config files: the prefix taken from the file's own folder.
set(NX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NX_PC_TO_PREFIX /prefix/${NX_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" NX_PC_TO_PREFIX "${NX_PC_TO_PREFIX}")
foreach(pc nxcom3x zemogph)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${NX_PC_DIR})
endforeach()

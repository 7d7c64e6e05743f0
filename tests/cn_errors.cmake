# Error texts, the system-error ring, the user-interface paths, the byte
# scrambler and the nxerr tool (label cn-services).

# The scrambler is a module of its own (no shared area, no lock of the
# library): its test builds it alone.
nx_add_test(Crypt_test LABEL cn-services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Crypt_test.cpp ${CMAKE_SOURCE_DIR}/Com/Src/cn/Crypt.cpp)
target_include_directories(Crypt_test PRIVATE ${CMAKE_SOURCE_DIR}/Com/Include ${CMAKE_SOURCE_DIR}/Com/Src/cn
  ${CMAKE_SOURCE_DIR}/Platform)

# Error texts, the ring on a local board (a writer process spawned from the
# test binary itself), the user-interface paths and the export names.
nx_add_test(SysErr_test LABEL cn-services TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SysErr_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(SysErr_test PRIVATE NX_SYSERR_DATA="${CMAKE_CURRENT_LIST_DIR}/data/syserr"
  NX_COM_LIBRARY="$<TARGET_FILE:NxCom3x>")
add_dependencies(SysErr_test NxCom3x)

# nxerr as a process.
nx_add_test(SysErr_tool_test LABEL cn-services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SysErr_tool_test.cpp
  LIBS nxplatform)
add_dependencies(SysErr_tool_test nxerr)

# The ring on a link: the channel server program and cnsim over UDP.
nx_add_test(SysErr_remote_test LABEL cn-services TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SysErr_remote_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(SysErr_remote_test PRIVATE NX_SYSERR_DATA="${CMAKE_CURRENT_LIST_DIR}/data/syserr")
add_dependencies(SysErr_remote_test cnsim udprelay ZoVarozu RAVAVAD)

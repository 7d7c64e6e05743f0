# Remote memory over UDP loopback to cnsim (ReadRemoteMem of 4 KB and 64 KB,
# asynchronous reads with 1, 4, 16 and 60 outstanding) against, in the same
# run, a raw UDP round trip of the same bytes and a Modbus/TCP register read of
# the same size (Debian's libmodbus client and server; left out when missing).
nx_add_bench(RemMem_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemMem_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(RemMem_bench PRIVATE ${NX_WARNINGS})
add_dependencies(RemMem_bench cnsim udprelay ZoVarozu)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(NX_MODBUS QUIET IMPORTED_TARGET libmodbus)
endif()
if(NX_MODBUS_FOUND)
  target_compile_definitions(RemMem_bench PRIVATE NX_HAVE_MODBUS=1)
  target_link_libraries(RemMem_bench PRIVATE PkgConfig::NX_MODBUS)
endif()

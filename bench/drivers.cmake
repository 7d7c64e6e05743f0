# The device round trip through nxdrvhost and NxCom.sys (empty poll, echo
# frames) against a raw local-socket round trip of the same bytes.
nx_add_bench(Drivers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Drivers_bench.cpp LIBS nxhardware)
target_compile_options(Drivers_bench PRIVATE ${NX_WARNINGS})
target_include_directories(Drivers_bench PRIVATE ${CMAKE_SOURCE_DIR}/Kernel)
add_dependencies(Drivers_bench nxdrvhost NxCom_sys)

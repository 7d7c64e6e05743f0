# Shared area, global lock, semaphores, packet pool and ports (label core-shm).
# The multi-process cases spawn build/bin/nxprobe.
nx_add_test(ComShm_test LABEL core-shm TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ComShm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ComPool_test.cpp
  LIBS nxcom_obj nxcom_internal)
add_dependencies(ComShm_test nxprobe)

# Its own binary: it replaces the process's allocator to count allocations.
nx_add_test(ComAlloc_test LABEL core-shm SOURCES ${CMAKE_CURRENT_LIST_DIR}/ComAlloc_test.cpp LIBS nxcom_obj nxcom_internal)
# free() of what the replaced operator new took from malloc is the pairing intended here.
target_compile_options(ComAlloc_test PRIVATE -Wno-mismatched-new-delete)

# Shared area, global lock, semaphores, packet pool and ports (label core-shm).
# The multi-process cases spawn build/bin/nxprobe.
nx_add_test(ComShm_test LABEL core-shm TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ComShm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ComPool_test.cpp
  LIBS nxcom_obj)
add_dependencies(ComShm_test nxprobe)

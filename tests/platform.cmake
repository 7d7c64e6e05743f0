# Platform layer tests (label core-shm) and their peer program nxplatpeer.
add_executable(nxplatpeer ${CMAKE_CURRENT_SOURCE_DIR}/peers/PlatformPeer.cpp)
target_compile_options(nxplatpeer PRIVATE ${NX_WARNINGS})
target_link_libraries(nxplatpeer PRIVATE nxplatform)
# The peer also plays a process that dies inside the object table.
target_include_directories(nxplatpeer PRIVATE ${CMAKE_SOURCE_DIR}/Platform)

nx_add_test(Platform_test LABEL core-shm
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Platform_sync_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/Platform_shm_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/Platform_env_test.cpp
  LIBS nxplatform)
target_include_directories(Platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peers)
add_dependencies(Platform_test nxplatpeer)

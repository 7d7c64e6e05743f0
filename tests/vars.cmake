# Shared-area descriptor, paged battery RAM, definition installation,
# descriptors by name and self-checks (label vars-install). The multi-process
# cases run build/bin/nxreg.
nx_add_test(Vars_test LABEL vars-install TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Vars_page_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Vars_install_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Vars_reg_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Vars_check_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(Vars_test PRIVATE NX_VARS_DATA="${CMAKE_CURRENT_LIST_DIR}/data/vars")
add_dependencies(Vars_test nxreg)

# Fuzz target of the service record reader (the service control manager's
# records under NX_ROOT/Services).
nx_add_fuzz(DriversSvc_record_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversSvc_record_fuzz.cpp LIBS nxplatform)

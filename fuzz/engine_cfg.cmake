# Machine configuration files (decoding, grammar, tree, numbers) and the PLC
# address texts in them.
nx_add_fuzz(CfgLoad_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/CfgLoad_fuzz.cpp LIBS zemocfg)
nx_add_fuzz(CfgAddress_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/CfgAddress_fuzz.cpp LIBS zemomem)

# Fuzz targets of the kit geometry core's file readers.
nx_add_fuzz(KitGeomStl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitGeomStl_fuzz.cpp LIBS zemokitgeom)
nx_add_fuzz(KitGeomStored_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitGeomStored_fuzz.cpp LIBS zemokitgeom)

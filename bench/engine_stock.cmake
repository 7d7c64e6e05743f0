# Stock model benchmarks (cut, raster ratio, re-mesh, components, export) and
# the B-rep reference cut. Open CASCADE is linked into this benchmark only.
nx_add_bench(KitStock_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitStock_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/KitStockKit_bench.cpp
  LIBS zemokitstock zemokit)
target_compile_options(KitStock_bench PRIVATE ${NX_WARNINGS})

find_path(NX_OCCT_INCLUDE BRepAlgoAPI_Cut.hxx PATHS /usr/include/opencascade /usr/local/include/opencascade)
set(nx_occt_libs TKBO TKBool TKPrim TKTopAlgo TKGeomAlgo TKBRep TKGeomBase TKG3d TKG2d TKMath TKernel)
set(nx_occt_found ON)
foreach(lib IN LISTS nx_occt_libs)
  find_library(NX_OCCT_${lib} ${lib})
  if(NOT NX_OCCT_${lib})
    set(nx_occt_found OFF)
  endif()
endforeach()
if(NX_OCCT_INCLUDE AND nx_occt_found)
  target_sources(KitStock_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/KitStockBrep_bench.cpp)
  # The reference's own headers are not held to our warnings. Debian's package
  # omits NCollection_AliasedArray.hxx, which two of its headers include: a
  # stand-in is put on this target's include path only when it is missing.
  target_include_directories(KitStock_bench SYSTEM PRIVATE ${NX_OCCT_INCLUDE})
  if(NOT EXISTS ${NX_OCCT_INCLUDE}/NCollection_AliasedArray.hxx)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/KitStockBrep_bench_NCollection.hxx
                   ${CMAKE_CURRENT_BINARY_DIR}/occt-missing/NCollection_AliasedArray.hxx COPYONLY)
    target_include_directories(KitStock_bench SYSTEM PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/occt-missing)
  endif()
  foreach(lib IN LISTS nx_occt_libs)
    target_link_libraries(KitStock_bench PRIVATE ${NX_OCCT_${lib}})
  endforeach()
else()
  message(STATUS "Open CASCADE not found: the stock benchmark runs without its B-rep reference")
endif()

# The split check after one move on a 16-million-sample stock against a full
# labelling of the same stock; the kit's cut pass with and without it.
nx_add_bench(KitSplit_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitSplit_bench.cpp
  LIBS zemokitstock zemokit)
target_compile_options(KitSplit_bench PRIVATE ${NX_WARNINGS})

include(GoogleTest)

# The time ctest gives a test before it stops it (never a bound the test
# itself checks) is multiplied by this factor: the sanitizer builds run the
# programs several times slower.
if(NX_SANITIZE STREQUAL "thread")
  set(nx_default_timeout_scale 3)
elseif(NX_SANITIZE STREQUAL "address")
  set(nx_default_timeout_scale 2)
else()
  set(nx_default_timeout_scale 1)
endif()
set(NX_TEST_TIMEOUT_SCALE ${nx_default_timeout_scale} CACHE STRING "Factor of every test's ctest time-out")

# nx_add_test(name LABEL label SOURCES ... LIBS ... [FIXTURE fixture])
# One GoogleTest binary; every test case becomes a ctest test carrying the label,
# so `ctest -L label` runs the area and ctest -j runs cases in parallel. With
# FIXTURE, every case needs the ctest fixture of that name (run first).
function(nx_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;FIXTURE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${NX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nxtestsupport GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${NX_TEST_TIMEOUT_SCALE}")
  set(fixture "")
  if(T_FIXTURE)
    set(fixture FIXTURES_REQUIRED ${T_FIXTURE})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "NX_BIN=${CMAKE_BINARY_DIR}/bin" ${fixture})
endfunction()

# nx_add_bench(name SOURCES ... LIBS ...)
function(nx_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# nx_add_fuzz(name SOURCES ... LIBS ...): a libFuzzer target, plus a ctest that replays
# its committed corpus (fuzz/corpus/<name>) on every fuzz build.
function(nx_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(EXISTS ${corpus})
    add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${corpus})
    set_tests_properties(${name}.corpus PROPERTIES LABELS "fuzz")
  endif()
endfunction()

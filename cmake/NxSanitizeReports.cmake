# In the address-sanitizer build, every program carries the report hook of
# the undefined-behaviour sanitizer (tests/sanitize/UndefinedBehaviourReport.c),
# so a report lands in the folder of its log_path like the other sanitizers'
# (the runtime beside the address sanitizer writes to standard error only).
function(nx_executables_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(d IN LISTS subdirs)
    nx_executables_in(${d} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(NX_SANITIZE STREQUAL "address")
  nx_executables_in(${CMAKE_SOURCE_DIR} nx_all_programs)
  foreach(t IN LISTS nx_all_programs)
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitize/UndefinedBehaviourReport.c)
  endforeach()
endif()

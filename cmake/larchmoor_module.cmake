# One static library per module. DEPS is the module's whole view of the others: a wrong
# arrow fails to link instead of slipping in through a transitive include.
function(larchmoor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(larchmoor_${name} STATIC ${ARG_SOURCES})
  add_library(larchmoor::${name} ALIAS larchmoor_${name})
  target_include_directories(larchmoor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(larchmoor_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(larchmoor_${name} PRIVATE ${LARCHMOOR_WARNINGS})
endfunction()

# A test binary per module, its cases discovered by ctest.
function(larchmoor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} larchmoor::testing GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${LARCHMOOR_WARNINGS})
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

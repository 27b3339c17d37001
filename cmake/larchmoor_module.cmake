# One static library per module. DEPS is the module's whole view of the others: a wrong
# arrow fails to link instead of slipping in through a transitive include.
function(larchmoor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(larchmoor_${name} STATIC ${ARG_SOURCES})
  add_library(larchmoor::${name} ALIAS larchmoor_${name})
  target_include_directories(larchmoor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(larchmoor_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(larchmoor_${name} PRIVATE ${LARCHMOOR_WARNINGS})
  if(LARCHMOOR_PCH)
    target_precompile_headers(larchmoor_${name} REUSE_FROM larchmoor_pch)
  endif()
endfunction()

# The precompiled headers that the modules (larchmoor_pch) and the tests (larchmoor_test_pch)
# reuse: targets of their own, compiled with nothing but the flags and definitions that every
# user shares, because GCC ignores a precompiled header built with a definition its user lacks.
function(larchmoor_precompiled name header)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE ${LARCHMOOR_WARNINGS})
  target_precompile_headers(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${header}>)
endfunction()

# A test binary per module, its cases discovered by ctest. LOCKS names what its cases share
# with other test programs (ctest runs no two cases that hold one lock at the same time).
function(larchmoor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} larchmoor::testing GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${LARCHMOOR_WARNINGS})
  if(LARCHMOOR_PCH)
    target_precompile_headers(${name} REUSE_FROM larchmoor_test_pch)
  endif()
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LOCKS)
    list(APPEND props RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# A program that tests run (a peer, a decoder). Found at configure time when it is installed,
# otherwise its Debian path: building and running the core never needs a test tool, and a
# missing one fails only the tests that start it, naming the path.
function(larchmoor_test_tool var default)
  find_program(${var} NAMES ${ARGN})
  if(NOT ${var})
    set(${var} ${default} PARENT_SCOPE)
  endif()
endfunction()

# kor_add_tests(<name> LIBS <libs...> [LABELS <labels...>])
#
# Collects the tests of the current directory's tests/ folder:
#   *_test.cpp  unit tests, one binary <name>_tests with GoogleTest's main;
#   *_e2e.cpp   end-to-end tests, one binary <name>_e2e whose main enters the
#               private sandbox (namespaces and tmpfs over the product's
#               directories) before any test runs.
# Every test case becomes its own CTest test, so end-to-end cases never share
# a sandbox and run in parallel safely.
function(kor_add_tests name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_e2e.cpp)
  # Each test is labelled with its binary's name; the caller's labels go to
  # every test of the directory (a test property takes one label this way).
  if(T_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
  endif()
  if(unit_sources)
    add_executable(${name}_tests ${unit_sources})
    target_link_libraries(${name}_tests PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${name}" TIMEOUT 300
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
  if(e2e_sources)
    add_executable(${name}_e2e ${e2e_sources})
    target_link_libraries(${name}_e2e PRIVATE ${T_LIBS} testkit_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}_e2e DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${name}" TIMEOUT 600 SKIP_RETURN_CODE 77
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()

# kor_add_room(<library> <tests-name> [LIBS <test libs...>] [LABELS <labels...>]
#              [EXCLUDE <file names...>])
#
# A room is one sub-folder of a library's directory: its *.cpp files (less
# EXCLUDE) join <library>, and its tests/ folder becomes <tests-name>_tests and
# <tests-name>_e2e, linked with <library> and LIBS and labelled with LABELS.
function(kor_add_room library tests_name)
  cmake_parse_arguments(R "" "" "LIBS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(name ${R_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${name}$")
  endforeach()
  if(sources)
    target_sources(${library} PRIVATE ${sources})
  endif()
  kor_add_tests(${tests_name} LIBS ${library} ${R_LIBS} LABELS ${R_LABELS})
endfunction()

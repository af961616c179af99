# End-to-end programs compiled file by file (see kor_add_tests): their files
# still define helpers of the same name. (A file can also keep its helpers
# apart by wrapping its anonymous namespace in a namespace named after it.)
set(KOR_E2E_FILE_BY_FILE dectool)

# Tests run Debian's own tools, which scripts/install.sh installs in /usr/bin:
# the fixtures' Python scripts import Debian's Python modules, and a python3
# found earlier on PATH (a version manager's shim) lacks them and starts a
# dozen shell processes per call, which took most of the CPU time of the
# tests that write their fixtures with Python.
set(KOR_TEST_PATH "PATH=path_list_prepend:/usr/bin")

# kor_add_tests(<name> LIBS <libs...> [LABELS <labels...>])
#
# Collects the tests of the current directory's tests/ folder:
#   *_test.cpp  unit tests, one binary <name>_tests with GoogleTest's main;
#   *_e2e.cpp   end-to-end tests, one binary <name>_e2e whose main enters the
#               private sandbox (namespaces and tmpfs over the product's
#               directories) before any test runs.
# Every test case becomes its own CTest test, so end-to-end cases never share
# a sandbox and run in parallel safely.
#
# Each test carries one CTest label, the set's name (the discovered tests'
# properties take no list value). LABELS are read here: the label "threads"
# marks the tests of a module that runs threads of its own, which the
# sanitizer stage of scripts/test.sh builds alone (target thread_tests) under
# ThreadSanitizer and runs (every test of that tree but the "_NOT_BUILT"
# place-holders of the sets it did not build). A test set whose e2e cases
# run programs declares them with add_dependencies, so that building the set
# alone builds the programs too.
#
# A unit-test program is compiled as one unit (all its *_test.cpp files
# included into one source), and so is an end-to-end program (all its
# *_e2e.cpp files): each file alone spends most of its compile time on the
# same headers, so one unit costs a quarter to a sixth of the CPU time.
# The files of one program therefore share one scope: helpers at file scope
# (also in anonymous namespaces) need names of their own in each program, and
# helpers that several files need go in a shared header beside them.
#
# Every test program is compiled the same cheap way (kor_test_settings): the
# test code itself is compiled without optimisation (-O0: a third less
# compile time for code that runs once; the product code it calls keeps the
# build's optimisation) and with line tables only (-g1), which is all a
# backtrace or a sanitizer report needs.
function(kor_add_tests name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  set(built)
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
    kor_test_settings(${name}_tests)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # g++ takes each included test file for a header and then warns about
    # fixtures in anonymous namespaces, which are right in a test file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
    endif()
    list(APPEND built ${name}_tests)
    # The tests are listed when ctest starts; a sanitizer build's program
    # on a loaded machine took past the default 5 s to list them, and a
    # listing that times out ends the whole ctest run without a result.
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS ${name} TIMEOUT 300 ENVIRONMENT_MODIFICATION ${KOR_TEST_PATH}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
  if(e2e_sources)
    add_executable(${name}_e2e ${e2e_sources})
    target_link_libraries(${name}_e2e PRIVATE ${T_LIBS} testkit_main GTest::gmock Threads::Threads)
    kor_test_settings(${name}_e2e)
    # An end-to-end program is compiled as one unit too (each file alone
    # parses the same product headers again: one unit costs about a third of
    # the CPU time), so its files need names of their own at file scope like
    # a unit-test program's.
    # The programs in KOR_E2E_FILE_BY_FILE still share helper names between
    # files and are compiled file by file until they are renamed.
    if(name IN_LIST KOR_E2E_FILE_BY_FILE)
      set_target_properties(${name}_e2e PROPERTIES UNITY_BUILD OFF)
    else()
      set_target_properties(${name}_e2e PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name}_e2e PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    list(APPEND built ${name}_e2e)
    gtest_discover_tests(${name}_e2e DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS ${name} TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT_MODIFICATION ${KOR_TEST_PATH}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
  if("threads" IN_LIST T_LABELS AND built)
    set_property(GLOBAL APPEND PROPERTY KOR_THREAD_TEST_TARGETS ${built})
  endif()
endfunction()

# Every test program reads one precompiled header of GoogleTest, GoogleMock
# and the standard and system headers most tests include, made once per tree
# by the target kor_test_pch: parsing those headers was about 1.5 CPU seconds
# of each test unit (a fifth of a typical one), and the precompiled header
# loads in a fraction of that. It holds no header of ours, so that changing
# one never rebuilds it. A unit whose flags differ from kor_test_pch's in a
# way the header depends on gets g++'s invalid-PCH warning and parses the
# headers itself, so the build still counts as correct but the warning shows.
set(KOR_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <sstream> <string> <thread>
  <vector>
  <fcntl.h> <sys/stat.h> <unistd.h>)

# An executable, so that its code is position-independent the way the test
# programs' is (a library's -fPIC header is no use to them).
file(WRITE ${CMAKE_BINARY_DIR}/kor_test_pch.cpp "int main() { return 0; }\n")
add_executable(kor_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/kor_test_pch.cpp)
set_target_properties(kor_test_pch PROPERTIES UNITY_BUILD OFF)
target_link_libraries(kor_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
target_precompile_headers(kor_test_pch PRIVATE ${KOR_TEST_PCH_HEADERS})

function(kor_test_settings target)
  kor_test_compile_options(${target})
  target_precompile_headers(${target} REUSE_FROM kor_test_pch)
endfunction()

# g++ 12 reports its known false bounds warnings on std::string's copies
# (operator+ of literals) inside test bodies; the product's own code keeps these warnings, and the
# sanitizer stages check the tests' memory accesses as they run.
# CI's main tree (KOR_LINE_TABLES_ONLY) compiles the test code without debug
# information, a sixth less compile time: a failed check names its own file
# and line, and the product code keeps its line tables for a crash's trace.
# The sanitizer trees keep them for their reports.
function(kor_test_compile_options target)
  # Tests find their data files in the source tree by this, not by
  # __FILE__, which a compiler cache or a build outside the tree may leave
  # relative to a directory the test does not run in.
  target_compile_definitions(${target} PRIVATE KOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(KOR_LINE_TABLES_ONLY AND NOT KOR_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -g0)
  else()
    target_compile_options(${target} PRIVATE -O0 -g1)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

kor_test_compile_options(kor_test_pch)

# Called once after every directory: the target thread_tests builds every test
# set labelled "threads".
function(kor_finish_tests)
  get_property(targets GLOBAL PROPERTY KOR_THREAD_TEST_TARGETS)
  add_custom_target(thread_tests)
  if(targets)
    add_dependencies(thread_tests ${targets})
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

# The standard and system headers of the fuzz programs' precompiled header,
# and of our own targets' where KOR_PRODUCT_PCH asks for one.
set(KOR_STD_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <string_view> <thread> <unordered_map> <vector>
  <fcntl.h> <sys/stat.h> <unistd.h>)

# kor_add_fuzzers(<library> <source>...)
#
# With KOR_FUZZ (clang; scripts/fuzz-smoke.sh builds and runs them), one
# libFuzzer program per source, named after the source file and linked with
# <library>, whose own code is built with coverage feedback. Seeds live in
# <dir>/fuzz/corpus/<program>/.
function(kor_add_fuzzers library)
  if(NOT KOR_FUZZ)
    return()
  endif()
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
  # The fuzz programs are small, and half of each one's compile time was
  # the standard headers: they read one precompiled header of them, made
  # once by kor_fuzz_pch, a fuzz program itself so that its flags are theirs.
  if(NOT TARGET kor_fuzz_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/kor_fuzz_pch.cpp
      "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n")
    add_executable(kor_fuzz_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/kor_fuzz_pch.cpp)
    set_target_properties(kor_fuzz_pch PROPERTIES UNITY_BUILD OFF)
    target_compile_options(kor_fuzz_pch PRIVATE -fsanitize=fuzzer)
    target_link_options(kor_fuzz_pch PRIVATE -fsanitize=fuzzer)
    target_precompile_headers(kor_fuzz_pch PRIVATE ${KOR_STD_PCH_HEADERS})
  endif()
  foreach(source ${ARGN})
    get_filename_component(target ${source} NAME_WE)
    add_executable(${target} ${source} ${PROJECT_SOURCE_DIR}/testkit/fuzz/asanoptions.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${library})
    target_precompile_headers(${target} REUSE_FROM kor_fuzz_pch)
  endforeach()
endfunction()

# kor_unity_skip(<target> <folders...>)
#
# The sources of <target> under the folders (sub-folders included) are
# compiled one by one, outside the target's unity batches: for folders whose
# files still define helpers of the same name at file scope.
function(kor_unity_skip target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(folder ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/(tests|fuzz)/")
    if(sources)
      set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

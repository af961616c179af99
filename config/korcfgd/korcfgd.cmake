# The configuration service korcfgd: request protocol, logger, request
# server, sessions and the state machine, in one library that the program,
# its tests and its fuzz target share.
set(KORCFGD_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
add_library(korcfgd_core STATIC
  ${KORCFGD_DIR}/protocol.cpp
  ${KORCFGD_DIR}/cfglog.cpp
  ${KORCFGD_DIR}/session.cpp
  ${KORCFGD_DIR}/regserver.cpp
  ${KORCFGD_DIR}/commserver.cpp
  ${KORCFGD_DIR}/korcfgd/devicelink.cpp)
target_link_libraries(korcfgd_core PUBLIC configdb base Threads::Threads)

add_executable(korcfgd ${KORCFGD_DIR}/korcfgd_main.cpp)
target_link_libraries(korcfgd PRIVATE korcfgd_core)

# The tests of this directory are collected into config_tests and
# config_e2e; the service's tests need the service's library.
foreach(t config_tests config_e2e)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE korcfgd_core)
  endif()
endforeach()
if(TARGET config_e2e)
  add_dependencies(config_e2e korcfgd)
endif()

# The request stream fed to a session and the request server against a
# database in a scratch directory (libFuzzer, clang only; built and run by
# scripts/fuzz-smoke.sh).
kor_add_fuzzers(korcfgd_core ${KORCFGD_DIR}/fuzz/korcfgd_request_fuzz.cpp)

# The configuration service korcfgd: request protocol, logger, request
# server, sessions and the state machine, in one library that the program,
# its tests and its fuzz target share.
add_library(korcfgd_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../cfglog.cpp)
target_link_libraries(korcfgd_core PUBLIC base Threads::Threads)

foreach(t config_tests config_e2e)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE korcfgd_core)
  endif()
endforeach()

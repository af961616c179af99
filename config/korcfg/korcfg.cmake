# The command framework shared by the command-line tools, and korcfg.
set(KORCFG_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(korcfg_action STATIC ${KORCFG_DIR}/action.cpp)
target_link_libraries(korcfg_action PUBLIC base)

add_library(korcfg_commands STATIC
  ${KORCFG_DIR}/regaction.cpp
  ${KORCFG_DIR}/regcommands.cpp
  ${KORCFG_DIR}/factory.cpp)
target_link_libraries(korcfg_commands PUBLIC korcfg_action)

add_executable(korcfg ${KORCFG_DIR}/korcfg_main.cpp)
target_link_libraries(korcfg PRIVATE korcfg_commands)

foreach(t config_tests config_e2e)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE korcfg_commands)
  endif()
endforeach()
if(TARGET config_e2e)
  add_dependencies(config_e2e korcfg)
endif()

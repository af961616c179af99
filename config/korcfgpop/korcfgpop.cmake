# korcfgpop: the settings import, linked with the database module.
set(KORCFGPOP_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(korcfgpop_import STATIC ${KORCFGPOP_DIR}/settingsimport.cpp)
target_link_libraries(korcfgpop_import PUBLIC configdb)

add_executable(korcfgpop ${KORCFGPOP_DIR}/korcfgpop_main.cpp)
target_link_libraries(korcfgpop PRIVATE korcfgpop_import base)

foreach(t config_tests config_e2e)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE korcfgpop_import)
  endif()
endforeach()
if(TARGET config_e2e)
  add_dependencies(config_e2e korcfgpop)
endif()

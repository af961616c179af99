# A small component library used only by the tests: its own module name and
# one class, to show that each member keeps its own logger and count.
add_library(cxtestmember SHARED ${CMAKE_CURRENT_LIST_DIR}/member.cpp)
set_target_properties(cxtestmember PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(cxtestmember PRIVATE cx_util)
target_link_options(cxtestmember PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/member.map)
set_target_properties(cxtestmember PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/member.map)

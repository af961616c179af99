# cxtool: diagnosis of libfoundry, which it loads by name like any client.
add_executable(cxtool ${CMAKE_CURRENT_LIST_DIR}/cxtool.cpp ${CMAKE_CURRENT_LIST_DIR}/dumptree.cpp)
target_link_libraries(cxtool PRIVATE cx_util base ${CMAKE_DL_LIBS})

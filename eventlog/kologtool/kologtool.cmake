# kologtool: writes, verifies, dumps and sizes event logs and extension logs
# through the shared library's interface; it reads logs for diagnosis through
# the library's own read-only reader.
add_executable(kologtool
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/syslogcmds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extcmds.cpp)
target_link_libraries(kologtool PRIVATE KoLog kolog_core base)

# The engine launch: location, command line, property table, the session
# with the test engine, and the leak check over many sessions.
set(VYR_LAUNCH_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp)
vyr_add_test(launch_tests
    ${CMAKE_CURRENT_LIST_DIR}/launch_cmdline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plugprops_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plugprops_quote_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_restart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_leak_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_download_test.cpp
    ${VYR_LAUNCH_SUPPORT})

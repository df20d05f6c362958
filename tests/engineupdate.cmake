# The engine download and install: digests, temporary files, failures, and
# the whole path from a start with no engine to a running engine (over
# https too, with the test CA of tls_support).
vyr_add_test(engineupdate_tests
    ${CMAKE_CURRENT_LIST_DIR}/engineupdate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/enginefile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_resume_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_honest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/enginerelease_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp)
# The operator's tool, when the tools are built: its releases must install.
if(TARGET vyrrelease)
    target_compile_definitions(engineupdate_tests PRIVATE VYR_RELEASE_TOOL="$<TARGET_FILE:vyrrelease>")
    add_dependencies(engineupdate_tests vyrrelease)
endif()

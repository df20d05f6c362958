# Faults: connections cut at every byte, a full disk and an unwritable
# folder during the install, engines that misbehave, an engine spawn whose
# set-up fails, a host without standard streams.

# A host that closes its standard streams, then loads the plug-in library
# and drives one context through its exported table only.
add_executable(vyr_closedstd_host ${CMAKE_CURRENT_LIST_DIR}/fault_closedstd_host.cpp)
target_include_directories(vyr_closedstd_host PRIVATE ${PROJECT_SOURCE_DIR}/include/vyrmark)
target_link_libraries(vyr_closedstd_host PRIVATE ${CMAKE_DL_LIBS})

vyr_add_test(fault_tests
    ${CMAKE_CURRENT_LIST_DIR}/fault_http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_engine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_spawn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_closedstd_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp)
target_compile_definitions(fault_tests PRIVATE
    VYR_CLOSEDSTD_HOST="$<TARGET_FILE:vyr_closedstd_host>")
add_dependencies(fault_tests vyr_closedstd_host)

# Load: many contexts at once, round after round, and many contexts on one
# engine download, under a watchdog.
vyr_add_test(load_tests
    ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp)

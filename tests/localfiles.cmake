# Hostile local files, exits and races: real processes of the user
# (vyr_fault_helper) against the per-user folder.
add_executable(vyr_fault_helper ${CMAKE_CURRENT_LIST_DIR}/fault_process_helper.cpp)
target_link_libraries(vyr_fault_helper PRIVATE vyr_static)
vyr_add_test(localfiles_tests
    ${CMAKE_CURRENT_LIST_DIR}/localfiles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp)
target_compile_definitions(localfiles_tests PRIVATE VYR_FAULT_HELPER="$<TARGET_FILE:vyr_fault_helper>")
add_dependencies(localfiles_tests vyr_fault_helper)

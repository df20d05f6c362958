vyr_add_test(foundation_tests
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_toolkit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_peruser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sys_library_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plugcontext_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testengine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exports_test.cpp)
add_dependencies(foundation_tests vyrloadertest)
target_compile_definitions(foundation_tests PRIVATE
    VYR_LOADERTEST_DIR="$<TARGET_FILE_DIR:vyrloadertest>")

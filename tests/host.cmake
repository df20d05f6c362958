# The programs for hosts: the demo engine, vyrhost, the public header and its
# example. They need libX11 for the target (tools/CMakeLists.txt checks).
if(VYR_BUILD_TOOLS AND VYR_TOOLS_X11)
    find_package(X11 REQUIRED)

    vyr_add_test(demoengine_tests
        ${CMAKE_CURRENT_LIST_DIR}/demoengine_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_support.cpp)
    target_include_directories(demoengine_tests PRIVATE ${X11_INCLUDE_DIR})
    target_link_libraries(demoengine_tests PRIVATE ${X11_X11_LIB})
    target_compile_definitions(demoengine_tests PRIVATE
        VYR_DEMOENGINE="$<TARGET_FILE:vyrdemoengine>")
    add_dependencies(demoengine_tests vyrdemoengine)
endif()

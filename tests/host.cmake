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

    vyr_add_test(host_vyrhost_tests
        ${CMAKE_CURRENT_LIST_DIR}/vyrhost_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_peruser_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_hostile_text_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_support.cpp
        ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
        ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fault_support.cpp)
    target_include_directories(host_vyrhost_tests PRIVATE ${X11_INCLUDE_DIR})
    target_link_libraries(host_vyrhost_tests PRIVATE ${X11_X11_LIB})
    target_compile_definitions(host_vyrhost_tests PRIVATE VYR_HOST="$<TARGET_FILE:vyrhost>"
        VYR_RELEASE_TOOL="$<TARGET_FILE:vyrrelease>")
    add_dependencies(host_vyrhost_tests vyrhost vyrrelease)
endif()

# The public header: its layout against the library's, and the example host
# the README shows, built as C.
add_executable(vyr_example_host ${PROJECT_SOURCE_DIR}/tools/example_host.c)
set_target_properties(vyr_example_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(vyr_example_host PRIVATE ${PROJECT_SOURCE_DIR}/include/vyrmark)
target_compile_definitions(vyr_example_host PRIVATE _POSIX_C_SOURCE=200809L _DEFAULT_SOURCE)
target_link_libraries(vyr_example_host PRIVATE ${CMAKE_DL_LIBS})

vyr_add_test(host_abi_tests
    ${CMAKE_CURRENT_LIST_DIR}/host_abi_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_abi_internal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_support.cpp)
target_compile_definitions(host_abi_tests PRIVATE
    VYR_EXAMPLE_HOST="$<TARGET_FILE:vyr_example_host>")
add_dependencies(host_abi_tests vyr_example_host)

if(VYR_BUILD_TOOLS AND VYR_TOOLS_X11)
    # Install and package the build tree. A host compiled here runs the
    # installed plug-in, so it takes the build's C flags (-m32 for i386) and
    # sanitizer too.
    set(host_sanitize "")
    if(VYR_SANITIZE STREQUAL "address")
        set(host_sanitize "-fsanitize=address,undefined")
    elseif(VYR_SANITIZE STREQUAL "thread")
        set(host_sanitize "-fsanitize=thread")
    endif()
    vyr_add_test(host_package_tests
        ${CMAKE_CURRENT_LIST_DIR}/host_package_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_support.cpp)
    target_compile_definitions(host_package_tests PRIVATE
        VYR_C_COMPILER="${CMAKE_C_COMPILER}"
        VYR_HOST_CFLAGS="${CMAKE_C_FLAGS} ${host_sanitize}"
        VYR_PROJECT_VERSION="${PROJECT_VERSION}")
    add_dependencies(host_package_tests vyrhost vyrdemoengine)
endif()

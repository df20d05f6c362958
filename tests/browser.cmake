# The browser binding's tests: GoogleTest programs linked with the test
# browser, which loads the test copy of the plug-in with dlopen as a browser
# does. They do not link vyr_static: the plug-in's code must come from the
# shared library.
# The test browser links libX11, libXt and libXtst of the target and starts
# Xvfb itself; libcrypto gives the tests the digests of engine files.
find_package(X11 REQUIRED)
if(NOT X11_Xt_LIB OR NOT X11_XTest_LIB)
    message(FATAL_ERROR "The browser tests need libXt and libXtst for this target (tools/setup.sh)")
endif()

# vyr_add_browser_test(NAME source...): one test program with the test browser.
function(vyr_add_browser_test name)
    vyr_test_sources(sources ${ARGN}
        ${PROJECT_SOURCE_DIR}/tests/testbrowser/testbrowser.cpp
        ${PROJECT_SOURCE_DIR}/tests/testbrowser/gateserver.cpp
        ${PROJECT_SOURCE_DIR}/tests/testbrowser/tinyproxyrun.cpp
        ${PROJECT_SOURCE_DIR}/tests/support.cpp)
    add_executable(${name} ${sources})
    target_compile_options(${name} PRIVATE ${VYR_TEST_COMPILE_OPTIONS})
    target_include_directories(${name} PRIVATE
        ${PROJECT_SOURCE_DIR}/tests
        ${PROJECT_SOURCE_DIR}/tests/testbrowser
        ${PROJECT_SOURCE_DIR}/src/browser
        ${PROJECT_SOURCE_DIR}/src/sys
        ${PROJECT_SOURCE_DIR}/include/vyrmark
        ${X11_INCLUDE_DIR})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main
        ${X11_XTest_LIB} ${X11_Xt_LIB} ${X11_X11_LIB} OpenSSL::Crypto Threads::Threads
        ${CMAKE_DL_LIBS})
    target_compile_definitions(${name} PRIVATE ${VYR_TEST_DEFINITIONS})
    vyr_test_headers(${name})
    add_dependencies(${name} vyr_testengine npvyr npvyr_testing)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

vyr_add_browser_test(browser_tests
    ${CMAKE_CURRENT_LIST_DIR}/browser_entry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_click_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_script_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_face_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_infra_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_proxy_test.cpp)

# tools/demo.sh's page: a program of its own (no tests) with the test browser,
# which loads the plug-in library given on its command line. It finds the
# face's bar and colours through npfacelayout.h, and links no plug-in code.
add_executable(vyr_pagedemo
    ${CMAKE_CURRENT_LIST_DIR}/testbrowser/pagedemo.cpp
    ${PROJECT_SOURCE_DIR}/tests/testbrowser/testbrowser.cpp
    ${PROJECT_SOURCE_DIR}/tests/support.cpp)
target_include_directories(vyr_pagedemo PRIVATE
    ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/tests/testbrowser
    ${PROJECT_SOURCE_DIR}/src/browser
    ${PROJECT_SOURCE_DIR}/src/sys
    ${PROJECT_SOURCE_DIR}/include/vyrmark
    ${X11_INCLUDE_DIR})
# support.cpp registers a test environment, which never runs here.
target_link_libraries(vyr_pagedemo PRIVATE GTest::gtest
    ${X11_XTest_LIB} ${X11_Xt_LIB} ${X11_X11_LIB} OpenSSL::Crypto Threads::Threads
    ${CMAKE_DL_LIBS})
# testbrowser.cpp names the test copy of the plug-in and the test engine;
# the demo uses neither, so it needs neither built.
target_compile_definitions(vyr_pagedemo PRIVATE
    VYR_TESTENGINE="$<TARGET_FILE:vyr_testengine>"
    ${VYR_PLUGIN_DEFINITIONS})

# https, redirects and proxies: the pure parts (URL references, address
# classes, proxy choice) as tables, the TLS transport and the client against
# nginx with TLS and a CA the tests make, and tinyproxy on loopback.
vyr_add_test(tls_tests
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_units_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlsconn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_configure_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_support.cpp)
# The configure test builds a program with the header a configure wrote.
target_compile_definitions(tls_tests PRIVATE VYR_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
# A test process that made the certificates and nginx servers leaves nothing
# under /tmp.
add_test(NAME TestFolders.ATlsTestProcessLeavesNothingInTmp
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/leaves_nothing_in_tmp.sh $<TARGET_FILE:tls_tests>
        "HttpsStall.CloseInTheMiddleOfAHandshakeReturnsWithinAStep:TlsTransport.*")
set_tests_properties(TestFolders.ATlsTestProcessLeavesNothingInTmp PROPERTIES TIMEOUT 120)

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

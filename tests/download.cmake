# The download client: memory pipe, cookie jar, address resolution, the
# response parsers without a socket, records
# and workers, the connect to every address of a name, the HTTP client
# against a scripted server and against nginx.
vyr_add_test(download_tests
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_units_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_parse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_range_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_tunnel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_cookie_bounds_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_worker_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_connect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_nginx_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_rate_test.cpp)

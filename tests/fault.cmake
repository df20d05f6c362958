# Faults: connections cut at every byte, a full disk and an unwritable
# folder during the install, engines that misbehave, a host without standard
# streams.
vyr_add_test(fault_tests
    ${CMAKE_CURRENT_LIST_DIR}/fault_http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch_support.cpp)

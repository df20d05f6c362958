# The element's face: its words in every state, without X.
vyr_add_test(face_tests ${CMAKE_CURRENT_LIST_DIR}/npfacetext_test.cpp)

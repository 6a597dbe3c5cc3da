# Admin password hashing.
velmora_add_test(password_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PasswordHasherTest.cpp
    DEPS velmora_app
    TIMEOUT 120)

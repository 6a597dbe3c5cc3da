# The quit guard and the one-console-per-user lock.
velmora_add_test(quit_guard_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuitGuardTest.cpp
    DEPS velmora_app
    TIMEOUT 120)

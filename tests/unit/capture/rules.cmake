velmora_add_test(capture_rules_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CaptureRulesTest.cpp
    DEPS velmora_capture)

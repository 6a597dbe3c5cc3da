# The screen broadcaster against a scripted display source, in virtual time; its frames are
# checked with libavcodec's decoder.
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
velmora_add_test(capture_broadcaster_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcasterTest.cpp
    DEPS velmora_capture velmora_test_av
    LABELS unit capture
    TIMEOUT 240)

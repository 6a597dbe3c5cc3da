# H.264 encoder: its outputs are checked with libavcodec's decoder.
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
velmora_add_test(velmora-h264-encoder-test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/H264EncoderTest.cpp
    DEPS velmora_capture velmora_test_av
    LABELS unit capture
    TIMEOUT 120)

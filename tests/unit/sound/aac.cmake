# AAC encoder: its units are checked with libavcodec's AAC decoder.
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
velmora_add_test(velmora-aac-encoder-test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoundCastAACEncoderTest.cpp
    DEPS velmora_sound velmora_test_av
    LABELS unit sound
    TIMEOUT 60)

# Sound capture: conversions, resampling, the capturer (in virtual time), the chime and the
# capture queue's PulseAudio loop.
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
velmora_add_test(sound_capture_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/PulseLoopTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ResamplingTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SoundCastCapturerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/StereoNormalizerTest.cpp
    DEPS velmora_sound velmora_test_av
    TIMEOUT 120)

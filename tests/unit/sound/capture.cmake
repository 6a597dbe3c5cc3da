# Sound capture: conversions, resampling, the capturer (in virtual time) and the chime.
velmora_add_test(sound_capture_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ResamplingTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SoundCastCapturerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/StereoNormalizerTest.cpp
    DEPS velmora_sound
    TIMEOUT 120)

# AAC encoder: encode time per 10 ms of audio, the codec's delay, and which call hands out an
# onset (checked with libavcodec's AAC decoder).
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
velmora_add_bench(velmora-bench-aac
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AacEncoderBench.cpp
    DEPS velmora_sound velmora_test_av)

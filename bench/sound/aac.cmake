# AAC encoder: encode time per 10 ms of audio and the codec's delay.
velmora_add_bench(velmora-bench-aac
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AacEncoderBench.cpp
    DEPS velmora_sound)

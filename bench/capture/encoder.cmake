# H.264 encoder: real-time figures on a screen-like clip, beside ffmpeg + libx264; the output
# is decoded with libavcodec to measure its quality.
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
velmora_add_bench(velmora-bench-h264
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/H264EncoderBench.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ScreenLikeClip.cpp
    DEPS velmora_capture velmora_test_av)

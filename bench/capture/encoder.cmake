# H.264 encoder: real-time figures on a screen-like clip, beside ffmpeg + libx264.
velmora_add_bench(velmora-bench-h264
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/H264EncoderBench.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ScreenLikeClip.cpp
    DEPS velmora_capture)

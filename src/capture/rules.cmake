# Capture size, frame rate and bit-rate rules (pure functions of ScreenBroadcaster).
target_sources(velmora_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CaptureRules.cpp)

# H.264 encoder of the screen broadcast, on libx264.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
target_sources(velmora_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/H264Encoder.cpp)
target_link_libraries(velmora_capture PRIVATE PkgConfig::X264 Threads::Threads)

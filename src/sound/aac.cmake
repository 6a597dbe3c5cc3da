# AAC encoder of the sound broadcast, on libavcodec.
pkg_check_modules(VELMORA_AAC_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_sources(velmora_sound PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SoundCastAACEncoder.cpp)
target_link_libraries(velmora_sound PRIVATE PkgConfig::VELMORA_AAC_AV)

# The "VLS2" sound packet format.
target_sources(velmora_sound PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SoundCastPacket.cpp)
target_link_libraries(velmora_sound PUBLIC velmora_media)

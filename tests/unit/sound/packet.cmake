velmora_add_test(sound_packet_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoundCastPacketTest.cpp
    DEPS velmora_sound)

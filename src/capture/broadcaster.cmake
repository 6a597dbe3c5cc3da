# The screen broadcaster: capture, both encoders, sound, previews, displays, re-plans.
target_sources(velmora_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcaster.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcasterDisplays.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcasterFrames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcasterSimulcast.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcasterStart.cpp)
target_link_libraries(velmora_capture PUBLIC velmora_media velmora_protocol velmora_sound)

# The quit guard and the one-console-per-user lock (no window code).
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/QuitGuard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleInstance.cpp)

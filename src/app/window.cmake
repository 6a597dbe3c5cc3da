# The console with its window (Qt): the main loop on Qt, the window, tray and guarded quit.
if(VELMORA_BUILD_UI)
    find_package(Qt6 REQUIRED COMPONENTS Widgets Network DBus)
    velmora_library(window
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/QtEventLoop.cpp
            ${CMAKE_CURRENT_LIST_DIR}/QtQuitPrompts.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SystemQuitWatch.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SystemQuitWatch.h
            ${CMAKE_CURRENT_LIST_DIR}/TeacherApp.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TeacherWindow.cpp
            ${CMAKE_CURRENT_LIST_DIR}/UiTestHook.cpp
        DEPS velmora_ui velmora_console velmora_app Qt6::Widgets Qt6::Network Qt6::DBus)
    set_target_properties(velmora_window PROPERTIES AUTOMOC ON)
    target_link_libraries(velmora-teacher PRIVATE velmora_window)
    target_compile_definitions(velmora-teacher PRIVATE VELMORA_WITH_WINDOW=1)
endif()

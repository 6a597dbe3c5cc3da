# The X11 screen source's pure parts: filter decision, sizing rules, pixel conversion.
velmora_add_test(capture_x11_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/CaptureGeometryTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ContentFilterTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/DisplaySourceChoiceTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/FrameConverterTest.cpp
    DEPS velmora_capture
    LABELS unit capture
    TIMEOUT 60)

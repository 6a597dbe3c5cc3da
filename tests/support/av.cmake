# Test-only decoders on libavcodec (H.264 and AAC), shared by the encoder and sound tests.
# Included from each test list that needs it; the first inclusion defines the target.
include_guard(GLOBAL)
pkg_check_modules(VELMORA_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
add_library(velmora_test_av STATIC ${CMAKE_CURRENT_LIST_DIR}/AvDecoder.cpp)
target_include_directories(velmora_test_av PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(velmora_test_av PUBLIC velmora_platform PRIVATE PkgConfig::VELMORA_TEST_AV)
velmora_target_defaults(velmora_test_av)

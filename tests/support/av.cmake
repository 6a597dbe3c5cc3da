# Test-only access to the libavcodec decoders (H.264 and AAC) that the reference student decodes
# with, under the include "support/AvDecoder.h". Included from each test list that needs it.
include_guard(GLOBAL)
add_library(velmora_test_av INTERFACE)
target_include_directories(velmora_test_av INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(velmora_test_av INTERFACE velmora_student_av)

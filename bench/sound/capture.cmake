# Sound capture through a real PulseAudio server: tone onset -> packet delay and CPU.
include(${PROJECT_SOURCE_DIR}/tests/support/av.cmake)
pkg_check_modules(VELMORA_SOUND_BENCH_PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(VELMORA_SOUND_BENCH_AVUTIL REQUIRED IMPORTED_TARGET libavutil)
velmora_add_bench(velmora-bench-sound-capture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoundCaptureLatencyBench.cpp
    DEPS velmora_sound velmora_test_av PkgConfig::VELMORA_SOUND_BENCH_PULSE
        PkgConfig::VELMORA_SOUND_BENCH_AVUTIL)
target_include_directories(velmora-bench-sound-capture PRIVATE ${PROJECT_SOURCE_DIR}/tests)

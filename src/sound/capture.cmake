# System-sound capture: the capturer, its sample conversions and the PulseAudio source.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)

target_sources(velmora_sound PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/LinearResampler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseLoop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseSoundProbe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseSystemSoundSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SoundCastCapturer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SoundCastCapturerComponents.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SoxrRateConverter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StereoNormalizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TestChime.cpp)
target_link_libraries(velmora_sound PRIVATE PkgConfig::SOXR PkgConfig::LIBPULSE)

# Target defaults shared by every library, program, test and benchmark.

find_program(VELMORA_CCACHE ccache)
if(VELMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER ${VELMORA_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VELMORA_CCACHE})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(VELMORA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)

# Applies the project's language level, warnings and sanitizer options to a target.
function(velmora_target_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wshadow=local)
    endif()
    if(VELMORA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(VELMORA_WITH_ASAN)
        target_compile_options(${target} PRIVATE ${VELMORA_SANITIZER_FLAGS})
        target_link_options(${target} PRIVATE ${VELMORA_SANITIZER_FLAGS})
    endif()
    if(VELMORA_BUILD_FUZZERS)
        # Libraries get coverage instrumentation; the harnesses add the fuzzer runtime.
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
endfunction()

# velmora_library(<folder> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library velmora_<folder> with src/ as its include root.
function(velmora_library folder)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    set(target velmora_${folder})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    velmora_target_defaults(${target})
endfunction()

# velmora_program(<name> SOURCES ... [DEPS ...])
function(velmora_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    velmora_target_defaults(${name})
endfunction()

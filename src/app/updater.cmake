# The updater and start at login: sources, libraries and the release constants.

set(VELMORA_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key that signs releases: a PEM file path or 64 hex digits. Empty: this build can never update itself.")
set(VELMORA_RELEASE_REPOSITORY "velmora-classroom/velmora" CACHE STRING
    "owner/name of the release repository")
set(VELMORA_RELEASE_API_ROOT "https://api.github.com" CACHE STRING
    "REST API root of the release host")
set(VELMORA_RELEASE_WEB_ROOT "https://github.com" CACHE STRING "Web root of the release host")
option(VELMORA_RELEASE_ALPHA "Alpha build: follows alpha releases and installs alpha assets" OFF)

set(VELMORA_RELEASE_API_BASE "${VELMORA_RELEASE_API_ROOT}/repos/${VELMORA_RELEASE_REPOSITORY}/")
set(VELMORA_RELEASE_WEB_BASE "${VELMORA_RELEASE_WEB_ROOT}/${VELMORA_RELEASE_REPOSITORY}")

set(_velmora_key_text "")
if(VELMORA_RELEASE_PUBLIC_KEY)
    if(EXISTS "${VELMORA_RELEASE_PUBLIC_KEY}")
        file(READ "${VELMORA_RELEASE_PUBLIC_KEY}" _velmora_key_text)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_RELEASE_PUBLIC_KEY}")
        if(NOT _velmora_key_text MATCHES "-----BEGIN PUBLIC KEY-----")
            message(FATAL_ERROR "VELMORA_RELEASE_PUBLIC_KEY: ${VELMORA_RELEASE_PUBLIC_KEY} holds no PEM public key")
        endif()
    elseif(VELMORA_RELEASE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
        string(LENGTH "${VELMORA_RELEASE_PUBLIC_KEY}" _velmora_key_length)
        if(NOT _velmora_key_length EQUAL 64)
            message(FATAL_ERROR "VELMORA_RELEASE_PUBLIC_KEY: a raw Ed25519 key has 64 hex digits")
        endif()
        set(_velmora_key_text "${VELMORA_RELEASE_PUBLIC_KEY}")
    else()
        message(FATAL_ERROR "VELMORA_RELEASE_PUBLIC_KEY: neither a file nor 64 hex digits")
    endif()
    string(REPLACE "\\" "\\\\" _velmora_key_text "${_velmora_key_text}")
    string(REPLACE "\"" "\\\"" _velmora_key_text "${_velmora_key_text}")
    string(REPLACE "\n" "\\n" _velmora_key_text "${_velmora_key_text}")
endif()
set(VELMORA_RELEASE_PUBLIC_KEY_TEXT "${_velmora_key_text}")
if(VELMORA_RELEASE_ALPHA)
    set(VELMORA_RELEASE_ALPHA_VALUE true)
else()
    set(VELMORA_RELEASE_ALPHA_VALUE false)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ReleaseConstants.h.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/app/ReleaseConstants.h @ONLY)

find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ArchiveExtractor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DetachedProcess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoginStartManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ReleaseSignature.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdateChecker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpdateInstaller.cpp)
target_link_libraries(velmora_app PRIVATE
    CURL::libcurl LibArchive::LibArchive OpenSSL::Crypto nlohmann_json::nlohmann_json)

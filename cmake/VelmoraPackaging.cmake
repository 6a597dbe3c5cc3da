# Debian packages velmora-teacher and velmora-student from the install rules, with CPack's DEB
# generator: `cpack -G DEB` in a build folder (after building velmora-teacher and
# velmora-student). Depends: comes from dpkg-shlibdeps over the linked shared libraries, plus
# the font the window relies on.
include(GNUInstallDirs)

set(VELMORA_DEBIAN_MAINTAINER "Velmora maintainers <maintainers@velmora.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(_velmora_package_docs ${PROJECT_BINARY_DIR}/packaging)

# Each package carries its copyright file and a compressed changelog in its doc folder.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${_velmora_package_docs}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -f -k ${_velmora_package_docs}/changelog
    RESULT_VARIABLE _velmora_gzip_result)
if(NOT _velmora_gzip_result EQUAL 0)
    message(FATAL_ERROR "cannot compress the Debian changelog")
endif()
foreach(component teacher student)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        ${_velmora_package_docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-${component}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMORA_DEBIAN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages CACHE PATH
    "Where cpack writes the Debian packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL teacher student)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE velmora)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_TEACHER_PACKAGE_NAME velmora-teacher)
set(CPACK_DEBIAN_TEACHER_PACKAGE_SECTION education)
set(CPACK_DEBIAN_TEACHER_PACKAGE_DEPENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_TEACHER_DESCRIPTION "teacher's console of the Velmora classroom system
Finds the student machines of a room on the local network, broadcasts the
teacher's screen with its sound to them (per student, by UDP multicast or
through student relays) and sends classroom commands: lock, power, open an
application, brightness and more, authenticated by a classroom PIN.
.
Updates of this package come from the package manager.")

set(CPACK_DEBIAN_STUDENT_PACKAGE_NAME velmora-student)
set(CPACK_DEBIAN_STUDENT_PACKAGE_SECTION education)
set(CPACK_DEBIAN_STUDENT_DESCRIPTION "reference student of the Velmora classroom system
Answers the Velmora teacher's console like a student machine: it greets the
console, verifies its commands, decodes the broadcast picture and sound and
reports its counters, and can show the picture in a window or act as a relay.
Used for tests, measurements and demonstrations.")

include(CPack)

# Install rules: the console with its launcher entry and icon (component "teacher") and the
# reference student (component "student"). The same rules lay out the Debian packages
# (cmake/VelmoraPackaging.cmake). The console's font comes from its package dependency
# (fonts-noto-cjk), never from a copy.
include(GNUInstallDirs)

set(VELMORA_DATA_DIR ${PROJECT_SOURCE_DIR}/data)

if(TARGET velmora-teacher)
    install(TARGETS velmora-teacher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT teacher)
    install(FILES ${VELMORA_DATA_DIR}/velmora-teacher.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT teacher)
    install(FILES ${VELMORA_DATA_DIR}/velmora-teacher.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT teacher)
endif()
if(TARGET velmora-student)
    install(TARGETS velmora-student RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT student)
endif()

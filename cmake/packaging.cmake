# What a user gets: the program, its menu entry and icon, and a Debian package of them.
include(GNUInstallDirs)

# Qt's project setup points the program's RUNPATH at ../lib; it links only system libraries.
set_target_properties(kestrane-flasher PROPERTIES INSTALL_RPATH "")
install(TARGETS kestrane-flasher)
install(FILES dist/kestrane-flasher.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES dist/kestrane-flasher.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrane-flasher)
set(CPACK_PACKAGE_CONTACT "Kestrane Flasher maintainers <flasher@kestrane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware flasher for KZ73c printer-controller chips")
set(CPACK_PACKAGE_DESCRIPTION "A single-window tool for the bench: it flashes raw firmware images into the
bootloader of KZ73c chips over a serial line, restores their factory settings
and shows what the chip sends.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The default build keeps debug info; users of the package do not need it.
set(CPACK_STRIP_FILES ON)
include(CPack)

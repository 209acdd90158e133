# What a user gets: the program, its menu entry, icons, software-centre
# metadata and manual page, and a Debian package of them.
include(GNUInstallDirs)
include(cmake/metainfo.cmake)

# Qt's project setup points the program's RUNPATH at ../lib; it links only system libraries.
set_target_properties(kestrane-flasher PROPERTIES INSTALL_RPATH "")
install(TARGETS kestrane-flasher)
# Stripping keeps the compiler's version notes; Debian's packages drop them too.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrane-flasher\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
install(FILES dist/kestrane-flasher.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTRANE_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES dist/kestrane-flasher.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Menus and software centres that take no SVG pick the nearest PNG size.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icons "")
foreach(size 48 256)
    set(icon ${CMAKE_BINARY_DIR}/package/icons/${size}x${size}/kestrane-flasher.png)
    add_custom_command(OUTPUT ${icon}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package/icons/${size}x${size}
                       COMMAND ${RSVG_CONVERT} --width ${size} --height ${size}
                               --output ${icon} ${CMAKE_SOURCE_DIR}/dist/kestrane-flasher.svg
                       DEPENDS dist/kestrane-flasher.svg
                       VERBATIM)
    list(APPEND icons ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(package-icons ALL DEPENDS ${icons})

# Debian wants the changelog, manual pages and longer documents such as the
# README (the technician's guide) compressed with gzip -9, without the name
# and time stamp that would make each build differ.
set(gzipped "")
foreach(source dist/changelog dist/kestrane-flasher.1 README.md)
    get_filename_component(name ${source} NAME)
    set(copy ${CMAKE_BINARY_DIR}/package/${name})
    add_custom_command(OUTPUT ${copy}.gz
                       COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${copy}
                       COMMAND gzip -9nf ${copy}
                       DEPENDS ${source}
                       VERBATIM)
    list(APPEND gzipped ${copy}.gz)
endforeach()
add_custom_target(package-docs ALL DEPENDS ${gzipped})

set(docdir ${CMAKE_INSTALL_DATADIR}/doc/kestrane-flasher)
install(FILES dist/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
              ${CMAKE_BINARY_DIR}/package/README.md.gz DESTINATION ${docdir})
install(FILES ${CMAKE_BINARY_DIR}/package/kestrane-flasher.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES dist/kestrane-flasher.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestrane-flasher)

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

# The source archive, kestrane-flasher-VERSION.tar.gz from the package_source
# target: the tree as git would check it out, without the repository, the
# build trees (.gitignore's) and editors' leftovers.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME kestrane-flasher-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_dir "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" binary_dir "${CMAKE_BINARY_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_dir}/\\.git(/|$)" "^${source_dir}/build[^/]*/" "^${binary_dir}/"
    "\\.user$" "~$" "\\.swp$" "/\\.#")
# The patterns above reach cpack as written.
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)

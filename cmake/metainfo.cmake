# The software centres' metadata. Its releases are read from the Debian
# changelog, so that the two cannot disagree.
set(KESTRANE_APPSTREAM_ID org.kestraneflasher.flasher)

# Each changelog entry opens with "name (version) ..." and closes with
# " -- maintainer  day, DD Mon YYYY HH:MM:SS zone"; the newest comes first.
function(changelog_releases changelog out)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    file(STRINGS ${changelog} lines REGEX "^[a-z0-9][^ ]* \\(|^ -- ")
    set(releases "")
    set(version "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[^ ]+ \\(([^)]+)\\)")
            set(version ${CMAKE_MATCH_1})
        else()
            set(month -1)
            if(line MATCHES "  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9]+) ")
                set(day ${CMAKE_MATCH_1})
                set(year ${CMAKE_MATCH_3})
                list(FIND months ${CMAKE_MATCH_2} month)
            endif()
            if(NOT version OR month EQUAL -1)
                message(FATAL_ERROR "${changelog}: cannot read the entry that ends '${line}'")
            endif()
            math(EXPR month "${month} + 1")
            string(REGEX REPLACE "^([0-9])$" "0\\1" month ${month})
            string(REGEX REPLACE "^([0-9])$" "0\\1" day ${day})
            list(APPEND releases "<release version=\"${version}\" date=\"${year}-${month}-${day}\"/>")
            set(version "")
        endif()
    endforeach()
    if(NOT releases)
        message(FATAL_ERROR "${changelog} holds no entry")
    endif()
    list(JOIN releases "\n    " releases)
    set(${out} "${releases}" PARENT_SCOPE)
endfunction()

changelog_releases(${CMAKE_SOURCE_DIR}/dist/changelog KESTRANE_RELEASES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/changelog)

# A software centre shows the screenshot from its address, so the element is
# left out until there is one that serves docs/screenshot.png.
set(KESTRANE_SCREENSHOT_URL "" CACHE STRING
    "Published address of docs/screenshot.png for the software centres; empty leaves the screenshot out")
set(KESTRANE_SCREENSHOTS "")
if(KESTRANE_SCREENSHOT_URL)
    if(NOT KESTRANE_SCREENSHOT_URL MATCHES "^https://[^ \t\n<>\"]+$")
        message(FATAL_ERROR "KESTRANE_SCREENSHOT_URL '${KESTRANE_SCREENSHOT_URL}' is no https:// address")
    endif()
    string(REPLACE "&" "&amp;" url "${KESTRANE_SCREENSHOT_URL}")
    # The PNG's header gives its width and height, so they follow the picture.
    set(screenshot ${CMAKE_SOURCE_DIR}/docs/screenshot.png)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${screenshot})
    file(READ ${screenshot} size OFFSET 16 LIMIT 8 HEX)
    string(SUBSTRING ${size} 0 8 width)
    string(SUBSTRING ${size} 8 8 height)
    math(EXPR width "0x${width}")
    math(EXPR height "0x${height}")
    set(KESTRANE_SCREENSHOTS "  <screenshots>
    <screenshot type=\"default\">
      <image type=\"source\" width=\"${width}\" height=\"${height}\">${url}</image>
      <caption>The main window after a flash of six blocks</caption>
    </screenshot>
  </screenshots>")
endif()
set(KESTRANE_METAINFO ${CMAKE_BINARY_DIR}/package/${KESTRANE_APPSTREAM_ID}.metainfo.xml)
configure_file(dist/${KESTRANE_APPSTREAM_ID}.metainfo.xml.in ${KESTRANE_METAINFO} @ONLY)

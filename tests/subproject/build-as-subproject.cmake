# Builds the program's library from a tiny outer project that takes this
# tree in with add_subdirectory(), as a project that bundles the flasher
# would: any path the tree takes from the outer project instead of its own
# fails the configure or the build.
# Usage: cmake -DTREE=DIR -DWORK=DIR -DGENERATOR=NAME -DCXX=PATH -DQT6_DIR=DIR -P build-as-subproject.cmake
foreach(name TREE WORK GENERATOR CXX QT6_DIR)
    if(NOT DEFINED ${name})
        message(FATAL_ERROR "build-as-subproject.cmake: ${name} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/outer/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(BundlesTheFlasher LANGUAGES CXX)
add_subdirectory(\"${TREE}\" kestrane)
")

# Debug: no optimiser, the quickest build of the library.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/outer -B ${WORK}/build -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=${CXX} -DQt6_DIR=${QT6_DIR}
                OUTPUT_FILE ${WORK}/configure.log ERROR_FILE ${WORK}/configure.log
                RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
    file(READ ${WORK}/configure.log log)
    message(FATAL_ERROR "the outer project did not configure:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --target flasher --parallel 2
                OUTPUT_FILE ${WORK}/build.log ERROR_FILE ${WORK}/build.log
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    file(READ ${WORK}/build.log log)
    message(FATAL_ERROR "the library did not build in the outer project:\n${log}")
endif()
file(REMOVE_RECURSE ${WORK})

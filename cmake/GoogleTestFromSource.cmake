# SPDX-License-Identifier: Apache-2.0
# GoogleTest for builds that cannot use the host's prebuilt libgtest-dev (a
# cross build, above all): compiled here from Debian's googletest sources.
# The targets are those of an installed GoogleTest (GTest::gtest,
# GTest::gtest_main, GTest::gmock, GTest::gmock_main), and find_package(GTest)
# finds them, so the test suite is written the same way for every build.
option(TARNEL_GTEST_FROM_SOURCE "Build GoogleTest from source" ${CMAKE_CROSSCOMPILING})
set(TARNEL_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources (Debian package googletest)")

if(NOT TARNEL_GTEST_FROM_SOURCE)
    return()
endif()
if(NOT EXISTS ${TARNEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TARNEL_GTEST_SOURCE_DIR} "
                        "(apt-get install googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TARNEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# find_package(GTest) looks here before anywhere else.
get_directory_property(TARNEL_GTEST_VERSION DIRECTORY ${TARNEL_GTEST_SOURCE_DIR}
                       DEFINITION GOOGLETEST_VERSION)
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake [=[
# GoogleTest of this build (cmake/GoogleTestFromSource.cmake).
foreach(_tarnel_gtest gtest gtest_main)
    if(NOT TARGET GTest::${_tarnel_gtest})
        message(FATAL_ERROR "GTest::${_tarnel_gtest} is missing")
    endif()
endforeach()
# The names of CMake's FindGTest.
if(NOT TARGET GTest::GTest)
    add_library(GTest::GTest ALIAS gtest)
    add_library(GTest::Main ALIAS gtest_main)
endif()
set(GTEST_LIBRARIES GTest::gtest)
set(GTEST_MAIN_LIBRARIES GTest::gtest_main)
]=])
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake "
set(PACKAGE_VERSION ${TARNEL_GTEST_VERSION})
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
    if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
        set(PACKAGE_VERSION_EXACT TRUE)
    endif()
endif()
")

# SPDX-License-Identifier: Apache-2.0
# Installation, in components a distribution's packages split along:
#
#   Runtime       libtarnel.so.0 and, on a Linux host, the processgroup
#                 stand-in it loads from its private folder
#   Development   the public headers (C and C++), the libtarnel.so link, a
#                 CMake package (find_package(tarnel) gives tarnel::tarnel)
#                 and a pkg-config file (tarnel.pc)
#   Tools         bin/tarnel and its manual page (tools/tarnel)
#   Emulator      the device emulator, in the private folder (emulator/)
#
# The private folder, <libdir>/tarnel, keeps the stand-in and the emulator
# out of the loader's path; tarnel.pc (variable emulator) and the CMake
# package (TARNEL_EMULATOR) name the emulator's place. The prefix may be
# chosen at install time. The build tree is a CMake package of its own and
# also gets tarnel-uninstalled.pc, for building against the build itself.
include(CMakePackageConfigHelpers)

set(TARNEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnel)
set(TARNEL_INSTALL_PRIVATEDIR ${CMAKE_INSTALL_LIBDIR}/tarnel)

# A Linux host's library is versioned, libtarnel.so.0 with its links; an
# Android build keeps the plain libtarnel.so that Android.bp builds.
if(NOT ANDROID)
    set_target_properties(tarnel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
endif()

# tarnel.hpp is the header-only C++ interface over tarnel.h.
set_target_properties(tarnel PROPERTIES PUBLIC_HEADER
    "${PROJECT_SOURCE_DIR}/include/tarnel.h;${PROJECT_SOURCE_DIR}/include/tarnel.hpp")
install(TARGETS tarnel EXPORT tarnelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                COMPONENT Runtime NAMELINK_COMPONENT Development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

if(TARGET tarnel_processgroup)
    # A stand-in of the platform's library, for this library alone: in the
    # private folder, found through libtarnel.so's run path, and not part of
    # the CMake package.
    set_property(TARGET tarnel APPEND PROPERTY INSTALL_RPATH "$ORIGIN/tarnel")
    install(TARGETS tarnel_processgroup
            LIBRARY DESTINATION ${TARNEL_INSTALL_PRIVATEDIR} COMPONENT Runtime NAMELINK_SKIP)
endif()

install(EXPORT tarnelTargets NAMESPACE tarnel:: FILE tarnelTargets.cmake
        DESTINATION ${TARNEL_INSTALL_CMAKEDIR} COMPONENT Development)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarnelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
set(TARNEL_EMULATOR_NAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}tarnel-emulator${CMAKE_SHARED_LIBRARY_SUFFIX})
file(RELATIVE_PATH TARNEL_CMAKEDIR_TO_PRIVATEDIR /${TARNEL_INSTALL_CMAKEDIR}
     /${TARNEL_INSTALL_PRIVATEDIR})
# The installed package finds the emulator from its own place.
set(TARNEL_CONFIG_EMULATOR
    "\${CMAKE_CURRENT_LIST_DIR}/${TARNEL_CMAKEDIR_TO_PRIVATEDIR}/${TARNEL_EMULATOR_NAME}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnelConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/install/tarnelConfig.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/tarnelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tarnelConfigVersion.cmake
        DESTINATION ${TARNEL_INSTALL_CMAKEDIR} COMPONENT Development)

# The build tree is a package as well (find_package(tarnel) with tarnel_DIR at
# the build folder): its own targets and the build's emulator.
export(EXPORT tarnelTargets NAMESPACE tarnel:: FILE ${PROJECT_BINARY_DIR}/tarnelTargets.cmake)
if(TARGET tarnel_emulator)
    set(TARNEL_CONFIG_EMULATOR "$<TARGET_FILE:tarnel_emulator>")
else()
    set(TARNEL_CONFIG_EMULATOR "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnelConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/tarnelConfig.cmake.build @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tarnelConfig.cmake
     INPUT ${CMAKE_CURRENT_BINARY_DIR}/tarnelConfig.cmake.build)

# tarnel.pc holds the prefix the install is made to (cmake --install's
# --prefix), as plain absolute paths: a program linked with its libdir as run
# path must still start once the Development files are gone.
set(TARNEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(TARNEL_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(TARNEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
if(IS_ABSOLUTE ${TARNEL_INSTALL_PRIVATEDIR})
    set(TARNEL_PC_PRIVATEDIR ${TARNEL_INSTALL_PRIVATEDIR})
else()
    set(TARNEL_PC_PRIVATEDIR "\${prefix}/${TARNEL_INSTALL_PRIVATEDIR}")
endif()
set(TARNEL_PC_PREFIX "@TARNEL_PC_PREFIX@")  # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarnel.pc.in
               @ONLY)
install(CODE "
    get_filename_component(TARNEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" TARNEL_PC_PREFIX \"\${TARNEL_PC_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/tarnel.pc.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/install/tarnel.pc\" @ONLY)"
    COMPONENT Development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/tarnel.pc
        DESTINATION ${TARNEL_PKGCONFIG_DIR} COMPONENT Development)

# tarnel-uninstalled.pc: the build tree's library, headers and emulator, which
# pkg-config takes in place of tarnel.pc when the build folder is on
# PKG_CONFIG_PATH.
if(TARGET tarnel_emulator)
    set(uninstalled_emulator "emulator=$<TARGET_FILE:tarnel_emulator>\n")
else()
    set(uninstalled_emulator "")
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tarnel-uninstalled.pc CONTENT
"# The build tree at ${PROJECT_BINARY_DIR}, not installed.
libdir=$<TARGET_FILE_DIR:tarnel>
includedir=${PROJECT_SOURCE_DIR}/include
${uninstalled_emulator}
Name: tarnel
Description: Client of the services behind the character device /dev/tarnel (build tree)
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -ltarnel
")

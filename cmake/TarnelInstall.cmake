# SPDX-License-Identifier: Apache-2.0
# Installation: the public headers (C and C++), libtarnel.so and, on a Linux host, the
# processgroup stand-in it needs at run time; a CMake package
# (find_package(tarnel) gives tarnel::tarnel) and a pkg-config file
# (tarnel.pc). Both are relocatable: the prefix may be chosen at install time.
include(CMakePackageConfigHelpers)

set(TARNEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnel)

# tarnel.hpp is the header-only C++ interface over tarnel.h.
set_target_properties(tarnel PROPERTIES PUBLIC_HEADER
    "${PROJECT_SOURCE_DIR}/include/tarnel.h;${PROJECT_SOURCE_DIR}/include/tarnel.hpp")
install(TARGETS tarnel EXPORT tarnelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET processgroup)
    # Installed beside libtarnel.so, which looks for it there.
    set_property(TARGET tarnel APPEND PROPERTY INSTALL_RPATH "$ORIGIN")
    install(TARGETS processgroup EXPORT tarnelTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT tarnelTargets NAMESPACE tarnel:: FILE tarnelTargets.cmake
        DESTINATION ${TARNEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarnelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tarnelConfigVersion.cmake
        DESTINATION ${TARNEL_INSTALL_CMAKEDIR})

# tarnel.pc names its prefix relative to its own directory.
set(TARNEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TARNEL_PC_PREFIX /${TARNEL_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" TARNEL_PC_PREFIX "\${pcfiledir}/${TARNEL_PC_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(TARNEL_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(TARNEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnel.pc DESTINATION ${TARNEL_PKGCONFIG_DIR})

# SPDX-License-Identifier: Apache-2.0
# The installed package, as a distribution splits it and as programs use it:
#
# - each install component alone installs exactly its files (Runtime: the
#   versioned library and the stand-in in the private folder; Development:
#   headers, the libtarnel.so link, tarnel.pc, the CMake package; Tools;
#   Emulator), and nothing is installed outside them;
# - libtarnel.so.0 is the library's soname, and bin/tarnel has a run path only
#   where the install's libdir is not one the loader searches;
# - the programs of this folder (C and C++) build against the whole install
#   with find_package(tarnel) and with pkg-config, and run; the installed tool
#   runs under the installed emulator, found through the CMake package and
#   tarnel.pc, and names it when there is no device;
# - the programs still run once the Development files are removed;
# - a program builds and runs against the build tree through
#   tarnel-uninstalled.pc, and through find_package(tarnel) with tarnel_DIR at
#   the build tree, which names the build's emulator.
#
#   cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch folder>
#         -DLIBDIR=<libdir> -DMANDIR=<mandir> -DVERSION=<x.y.z>
#         -DIMPLICIT_LIBDIR=<ON when the configured libdir is searched by the
#         loader> -DREADELF=<readelf> -DGENERATOR=<generator> -DC_COMPILER=<cc>
#         -DCXX_COMPILER=<c++> [-DC_FLAGS=<flags>] [-DCXX_FLAGS=<flags>]
#         [-DLINKER_FLAGS=<flags>]
#         [-DTOOLCHAIN_FILE=<file>] [-DEMULATOR=<a,b,...>]
#         -DPKG_CONFIG=<pkg-config> -P run.cmake
cmake_minimum_required(VERSION 3.25)

set(SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PREFIX ${WORK_DIR}/prefix)
string(REPLACE "," ";" EMULATOR "${EMULATOR}")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command}\nfailed (${result}):\n${output}")
    endif()
endfunction()

# The C program logs four lines, one for each failed call, and nothing else.
# The C++ program logs only the failed open: a closed connection refuses
# without calling the library, and ends nothing when it is destroyed. The
# host's liblog writes them to stderr as "<tag> <priority> <date> <time> <pid>
# <tid> <message>".
set(c_log_lines
    "tarnel_send_request: tarnel_client not initialized yet"
    "tarnel_register: tarnel_client not initialized yet"
    "tarnel_init: open\\(\\) failed: 2"
    "tarnel_deinit: tarnel_client not initialized yet")
set(cpp_log_lines "tarnel_init: open\\(\\) failed: 2")

function(run_downstream how program lines_var)
    set(log_lines ${${lines_var}})
    execute_process(COMMAND ${EMULATOR} ${program} RESULT_VARIABLE result
                    OUTPUT_VARIABLE output ERROR_VARIABLE log)
    message(STATUS "${how}: ${output}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${how}: the program failed (${result}):\n${output}${log}")
    endif()
    if(output MATCHES "skipped")
        return()
    endif()
    string(REGEX REPLACE "\n$" "" log "${log}")
    string(REPLACE "\n" ";" lines "${log}")
    list(LENGTH lines count)
    list(LENGTH log_lines expected_count)
    if(NOT count EQUAL expected_count)
        message(FATAL_ERROR "${how}: ${count} lines on stderr, expected ${expected_count}:\n${log}")
    endif()
    foreach(line expected IN ZIP_LISTS lines log_lines)
        if(NOT line MATCHES "^tarnel E [0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ ${expected}$")
            message(FATAL_ERROR "${how}: log line\n  ${line}\nis not an error of tag tarnel "
                                "reading \"${expected}\"")
        endif()
    endforeach()
endfunction()

# The files and links under a folder, relative to it, sorted.
function(installed_files folder out_var)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
    list(SORT files)
    set(${out_var} ${files} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})

# Each component alone. The CMake package's per-configuration file is named
# after the build type.
string(REPLACE "." "\\." version "${VERSION}")
set(Runtime_files "${LIBDIR}/libtarnel\\.so\\.0" "${LIBDIR}/libtarnel\\.so\\.${version}"
    "${LIBDIR}/tarnel/libprocessgroup\\.so")
set(Development_files include/tarnel\\.h include/tarnel\\.hpp "${LIBDIR}/cmake/tarnel/tarnelConfig\\.cmake"
    "${LIBDIR}/cmake/tarnel/tarnelConfigVersion\\.cmake" "${LIBDIR}/cmake/tarnel/tarnelTargets\\.cmake"
    "${LIBDIR}/cmake/tarnel/tarnelTargets-[a-z]+\\.cmake" "${LIBDIR}/libtarnel\\.so"
    "${LIBDIR}/pkgconfig/tarnel\\.pc")
set(Tools_files bin/tarnel "${MANDIR}/man1/tarnel\\.1")
set(Emulator_files "${LIBDIR}/tarnel/libtarnel-emulator\\.so")
set(Unspecified_files "")
foreach(component Runtime Development Tools Emulator Unspecified)
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/${component}
        --component ${component})
    installed_files(${WORK_DIR}/${component} files)
    set(patterns ${${component}_files})
    # Each pattern names one file, and each file is named.
    set(matched TRUE)
    set(unnamed ${files})
    foreach(pattern ${patterns})
        list(FILTER unnamed EXCLUDE REGEX "^${pattern}$")
        set(named ${files})
        list(FILTER named INCLUDE REGEX "^${pattern}$")
        list(LENGTH named count)
        if(NOT count EQUAL 1)
            set(matched FALSE)
        endif()
    endforeach()
    if(unnamed)
        set(matched FALSE)
    endif()
    if(NOT matched)
        list(JOIN files "\n  " got)
        list(JOIN patterns "\n  " want)
        message(FATAL_ERROR "component ${component} installs\n  ${got}\nnot\n  ${want}")
    endif()
endforeach()

# The dynamic section of an installed file: its SONAME and RUNPATH lines.
function(dynamic_entries file out_var)
    execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${READELF} -d ${file} failed (${result})")
    endif()
    set(${out_var} "${dynamic}" PARENT_SCOPE)
endfunction()
dynamic_entries(${WORK_DIR}/Runtime/${LIBDIR}/libtarnel.so.${VERSION} library)
if(NOT library MATCHES "\\(SONAME\\)[^\n]*\\[libtarnel\\.so\\.0\\]")
    message(FATAL_ERROR "libtarnel.so.${VERSION} has not the soname libtarnel.so.0:\n${library}")
endif()
dynamic_entries(${WORK_DIR}/Tools/bin/tarnel tool)
string(REGEX MATCH "\\((RUNPATH|RPATH)\\)[^\n]*" tool_runpath "${tool}")
if(IMPLICIT_LIBDIR AND tool_runpath)
    message(FATAL_ERROR "bin/tarnel has a run path its libdir does not need: ${tool_runpath}")
elseif(NOT IMPLICIT_LIBDIR AND NOT tool_runpath MATCHES "\\[\\$ORIGIN/\\.\\./${LIBDIR}\\]")
    message(FATAL_ERROR "bin/tarnel has not the run path $ORIGIN/../${LIBDIR}: ${tool_runpath}")
endif()

# The whole package, where the programs are built.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# With CMake: find_package(tarnel) and tarnel::tarnel.
set(toolchain "")
if(TOOLCHAIN_FILE)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR} ${toolchain}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
file(READ ${WORK_DIR}/cmake/emulator.txt cmake_emulator)
run_downstream("find_package(tarnel), C" ${WORK_DIR}/cmake/downstream c_log_lines)
run_downstream("find_package(tarnel), C++" ${WORK_DIR}/cmake/downstream_cpp cpp_log_lines)

# With pkg-config, and nothing but the installed package on its path.
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tarnel RESULT_VARIABLE result
                OUTPUT_VARIABLE pc_flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir tarnel
                OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${pc_libdir}")
    message(FATAL_ERROR "pkg-config tarnel failed (${result}): ${error}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")
run(${C_COMPILER} ${c_flags} -std=c11 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/main.c
    ${pc_flags} -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/downstream-pkg-config)
run_downstream("pkg-config tarnel, C" ${WORK_DIR}/downstream-pkg-config c_log_lines)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run(${CXX_COMPILER} ${cxx_flags} -std=c++17 -Wall -Wextra -Werror -pedantic
    ${SOURCE_DIR}/main.cpp ${pc_flags} -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/downstream-cpp-pkg-config)
run_downstream("pkg-config tarnel, C++" ${WORK_DIR}/downstream-cpp-pkg-config cpp_log_lines)

# The emulator, where the CMake package and tarnel.pc say it is; the tool
# runs under it (on the host: under qemu-user a preload would load into qemu).
execute_process(COMMAND ${PKG_CONFIG} --variable=emulator tarnel
                OUTPUT_VARIABLE pc_emulator OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT cmake_emulator STREQUAL "${PREFIX}/${LIBDIR}/tarnel/libtarnel-emulator.so" OR
   NOT pc_emulator STREQUAL cmake_emulator)
    message(FATAL_ERROR "the emulator: TARNEL_EMULATOR \"${cmake_emulator}\", "
                        "tarnel.pc's emulator \"${pc_emulator}\", installed at "
                        "${PREFIX}/${LIBDIR}/tarnel/libtarnel-emulator.so")
endif()
if(NOT EMULATOR)
    set(tool_env LD_PRELOAD=${pc_emulator})
    if(IMPLICIT_LIBDIR)
        # No run path: the loader would find a /usr install by itself.
        list(APPEND tool_env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${tool_env}
                            ${PREFIX}/bin/tarnel send ZAL --command 0x10 --payload 00ff --count 1
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0 OR NOT output MATCHES "response")
        message(FATAL_ERROR "the installed tool under the installed emulator (${result}):\n${output}")
    endif()
    # Without it, and without a device, the tool names where it is.
    list(REMOVE_AT tool_env 0)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_PRELOAD ${tool_env}
                            ${PREFIX}/bin/tarnel send ZAL --command 0x10
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(FIND "${output}" "LD_PRELOAD=${pc_emulator})" named)
    if(NOT EXISTS /dev/tarnel AND named EQUAL -1)
        message(FATAL_ERROR "the installed tool does not name the installed emulator:\n${output}")
    endif()
endif()

# Without the Development files (a distribution's -dev package removed), the
# programs built against the install still start.
installed_files(${WORK_DIR}/Development development_files)
foreach(file ${development_files})
    file(REMOVE ${PREFIX}/${file})
endforeach()
file(REMOVE_RECURSE ${PREFIX}/include ${PREFIX}/${LIBDIR}/pkgconfig ${PREFIX}/${LIBDIR}/cmake)
run_downstream("pkg-config tarnel, C, Runtime alone" ${WORK_DIR}/downstream-pkg-config c_log_lines)
run_downstream("find_package(tarnel), C, Runtime alone" ${WORK_DIR}/cmake/downstream c_log_lines)

# Against the build tree, through tarnel-uninstalled.pc.
set(ENV{PKG_CONFIG_LIBDIR} "")
set(ENV{PKG_CONFIG_PATH} ${BUILD_DIR})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tarnel RESULT_VARIABLE result
                OUTPUT_VARIABLE tree_flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir tarnel
                OUTPUT_VARIABLE tree_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PKG_CONFIG} --variable=emulator tarnel
                OUTPUT_VARIABLE tree_emulator OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT EXISTS "${tree_libdir}/libtarnel.so" OR NOT EXISTS "${tree_emulator}")
    message(FATAL_ERROR "pkg-config tarnel against ${BUILD_DIR} failed (${result}): ${error}"
                        "libdir \"${tree_libdir}\", emulator \"${tree_emulator}\"")
endif()
separate_arguments(tree_flags UNIX_COMMAND "${tree_flags}")
run(${C_COMPILER} ${c_flags} -std=c11 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/main.c
    ${tree_flags} -Wl,-rpath,${tree_libdir} -o ${WORK_DIR}/downstream-build-tree)
run_downstream("tarnel-uninstalled.pc, C" ${WORK_DIR}/downstream-build-tree c_log_lines)

# Against the build tree, through its CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build-tree -G ${GENERATOR} ${toolchain}
    -Dtarnel_DIR=${BUILD_DIR} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build-tree)
file(READ ${WORK_DIR}/cmake-build-tree/emulator.txt tree_cmake_emulator)
if(NOT tree_cmake_emulator STREQUAL tree_emulator)
    message(FATAL_ERROR "find_package(tarnel) in ${BUILD_DIR}: TARNEL_EMULATOR "
                        "\"${tree_cmake_emulator}\", the build's is \"${tree_emulator}\"")
endif()
run_downstream("find_package(tarnel) in the build tree, C" ${WORK_DIR}/cmake-build-tree/downstream
               c_log_lines)

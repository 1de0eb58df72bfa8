# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix, builds the programs of this folder
# (C and C++) against the installed package twice, with find_package(tarnel)
# and with pkg-config, and runs every build.
#
#   cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch folder>
#         -DLIBDIR=<libdir> -DGENERATOR=<generator> -DC_COMPILER=<cc>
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

file(REMOVE_RECURSE ${WORK_DIR})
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

# SPDX-License-Identifier: Apache-2.0
# Checks the dynamic interface of a shared library.
#
#   cmake -DCHECK=exports|needed|imports -DLIBRARY=<file> -DEXPECTED=<a,b,...>
#         -DNM=<nm> -DREADELF=<readelf> -P check_elf.cmake
#
# exports: the defined dynamic symbols are exactly EXPECTED.
# needed:  the NEEDED entries, without their ".so..." suffix, are exactly
#          EXPECTED.
# imports: every symbol of EXPECTED is an undefined dynamic symbol, bound at
#          run time rather than linked in.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" EXPECTED "${EXPECTED}")

function(run_tool out)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed (${result}): ${error}")
    endif()
    string(REPLACE "\n" ";" lines "${output}")
    set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Symbol names of `nm -D` lines ("[address] type name[@version]").
function(symbol_names out)
    set(names "")
    foreach(line IN LISTS ARGN)
        if(line MATCHES "^[0-9a-fA-F ]* [A-Za-z] ([^@ ]+)")
            list(APPEND names ${CMAKE_MATCH_1})
        endif()
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(expect_same what actual expected)
    list(SORT actual)
    list(SORT expected)
    if(NOT actual STREQUAL expected)
        set(extra ${actual})
        set(missing ${expected})
        list(REMOVE_ITEM extra ${expected})
        list(REMOVE_ITEM missing ${actual})
        list(JOIN extra " " extra)
        list(JOIN missing " " missing)
        message(FATAL_ERROR "${LIBRARY}: ${what} differ.\n"
                            "  unexpected: ${extra}\n  missing: ${missing}")
    endif()
    list(JOIN actual " " actual)
    message(STATUS "${what}: ${actual}")
endfunction()

if(CHECK STREQUAL "exports")
    run_tool(lines ${NM} -D --defined-only ${LIBRARY})
    symbol_names(names ${lines})
    expect_same("exported symbols" "${names}" "${EXPECTED}")
elseif(CHECK STREQUAL "needed")
    run_tool(lines ${READELF} -d ${LIBRARY})
    set(needed "")
    foreach(line IN LISTS lines)
        if(line MATCHES "\\(NEEDED\\)[^[]*\\[([^]]+)\\]")
            string(REGEX REPLACE "\\.so(\\..*)?$" "" name ${CMAKE_MATCH_1})
            list(APPEND needed ${name})
        endif()
    endforeach()
    expect_same("needed libraries" "${needed}" "${EXPECTED}")
elseif(CHECK STREQUAL "imports")
    run_tool(lines ${NM} -D --undefined-only ${LIBRARY})
    symbol_names(names ${lines})
    set(missing ${EXPECTED})
    list(REMOVE_ITEM missing ${names})
    if(missing)
        message(FATAL_ERROR "${LIBRARY}: not undefined (linked in, or not used): ${missing}")
    endif()
    message(STATUS "bound at run time: ${EXPECTED}")
else()
    message(FATAL_ERROR "Unknown CHECK '${CHECK}'")
endif()

# SPDX-License-Identifier: Apache-2.0
# find_package(tarnel): the imported target tarnel::tarnel.
include(${CMAKE_CURRENT_LIST_DIR}/tarnelTargets.cmake)

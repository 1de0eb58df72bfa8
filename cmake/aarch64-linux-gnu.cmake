# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu); target programs run under qemu-user.
#
#   apt-get install g++-aarch64-linux-gnu qemu-user
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install android-liblog-dev:arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross libc lives in /usr/aarch64-linux-gnu. qemu is called directly
# (binfmt_misc need not be set up); -L makes that tree the root for the
# target's loader, which falls back to the host tree for what is not there,
# such as the multiarch liblog in /usr/lib/aarch64-linux-gnu/android.
#
# The multiarch liblog brings Debian's arm64 libc6 along, and the host's
# loader cache lists it. The cross loader must not pick that libc up: a loader
# and a libc of different builds hang the first thread start. So the
# libraries of the cross tree come first, by LD_LIBRARY_PATH; liblog, found
# by its RUNPATH, loads its libstdc++ from there too.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)

# Programs are the host's. Libraries and headers come from the cross tree or,
# for Debian's arm64 multiarch packages (android-liblog-dev:arm64), from the
# host tree's arm64 directories, which CMAKE_LIBRARY_ARCHITECTURE selects.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

// SPDX-License-Identifier: Apache-2.0
// For test programs that run under the device emulator: the program starts
// itself again with the emulator preloaded when it was started without it.
#ifndef TARNEL_TESTS_COMMON_EMULATOR_RESTART_H
#define TARNEL_TESTS_COMMON_EMULATOR_RESTART_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace test_common {

// Whether the emulator is loaded in this process.
inline bool emulator_loaded() {
    return dlsym(RTLD_DEFAULT, "tarnel_emulator_version") != nullptr;
}

// Starts this program again with `emulator` ahead of the libraries that
// LD_PRELOAD already names, once: the new program finds `marker` set in its
// environment and is not started again. Returns only when the program is not
// started again (it was already, or execv failed, which it says).
inline void restart_under_emulator(const char *emulator, const char *marker, char **argv) {
    if (getenv(marker) != nullptr) return;
    std::string preload = emulator;
    const char *other = getenv("LD_PRELOAD");
    if (other != nullptr && *other != '\0') preload += std::string(":") + other;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(marker, "1", 1);
    execv("/proc/self/exe", argv);
    perror("execv /proc/self/exe");
}

}  // namespace test_common

#endif  // TARNEL_TESTS_COMMON_EMULATOR_RESTART_H

// SPDX-License-Identifier: Apache-2.0
// The emulated device as a real file: a FUSE file system of one regular file,
// served by the device model (device_model.h), mounted over /dev/tarnel in a
// private mount namespace in which a command runs. Every process of the
// command, exec'd programs and programs that make their own system calls
// included, reaches the device through the kernel.
#ifndef TARNEL_EMULATOR_FUSE_SERVER_H
#define TARNEL_EMULATOR_FUSE_SERVER_H

#include <string>

namespace tarnel_emulator {

struct EmulateOptions {
    std::string rules_path;  // empty: rules_text
    std::string rules_text;  // rules read once (see ModelOptions); empty: the echo service
    char **argv = nullptr;   // the command, NULL-terminated
    // How to reach the device without a namespace, for the line that says why
    // this cannot run.
    std::string fallback;
};

// Runs the command with /dev/tarnel served, until it ends; what the calling
// program should exit with: the command's status, 126 or 127 when it cannot be
// run, 69 (EX_UNAVAILABLE) when no namespace or FUSE mount can be made here,
// after one line on standard error that says why. A command killed by a
// signal kills the caller with the same signal.
int run_emulated(const EmulateOptions &options);

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_FUSE_SERVER_H

// SPDX-License-Identifier: Apache-2.0
// For test programs that run against the emulator's FUSE front end: the
// program runs itself again under `tarnel emulate`, where /dev/tarnel is the
// emulated device as a real file.
#ifndef TARNEL_TESTS_COMMON_EMULATE_RESTART_H
#define TARNEL_TESTS_COMMON_EMULATE_RESTART_H

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_common {

// The exit code by which CTest counts a program as skipped.
constexpr int kSkipped = 77;
// What `tarnel emulate` exits with when no namespace or FUSE mount can be
// made (after a line that says why).
constexpr int kEmulateUnavailable = 69;

// Whether this program runs under `tarnel emulate` already: `marker` is set.
inline bool under_emulate(const char *marker) {
    return getenv(marker) != nullptr;
}

// Runs this program again under `tool emulate --rules RULES`, with `marker`
// set to RULES (an empty file made here, which the program may rewrite before
// each open: the front end reads it at each open), and returns what this
// program should exit with: the run's own code, or kSkipped when the front end
// cannot run on this machine.
inline int run_under_emulate(const char *tool, const char *marker, char **argv) {
    char self[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (size <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    self[size] = '\0';
    char rules[] = "/tmp/tarnel-emulate-rules-XXXXXX";
    int fd = mkstemp(rules);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    std::vector<char *> args = {const_cast<char *>(tool),      const_cast<char *>("emulate"),
                                const_cast<char *>("--rules"), rules,
                                const_cast<char *>("--"),      self};
    for (char **arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
    args.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A run that times out ends its front end, which ends the program.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        setenv(marker, rules, 1);
        execv(tool, args.data());
        perror("execv");
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0) {
    }
    unlink(rules);
    if (pid < 0 || !WIFEXITED(status)) return 1;
    if (WEXITSTATUS(status) == kEmulateUnavailable) {
        fprintf(stderr, "skipped: the FUSE front end cannot run here (the line above says why)\n");
        return kSkipped;
    }
    return WEXITSTATUS(status);
}

}  // namespace test_common

#endif  // TARNEL_TESTS_COMMON_EMULATE_RESTART_H

// SPDX-License-Identifier: Apache-2.0
#include "watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace stress {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kGdbTimeLimit{60};

// Runs gdb on this process; true when it printed the stacks.
bool dump_with_gdb() {
#if defined(PR_SET_PTRACER)
    // Where Yama restricts ptrace, let the debugger (not our child's child) attach.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
    std::string pid = std::to_string(getpid());
    const char *argv[] = {"gdb",
                          "-p",
                          pid.c_str(),
                          "-batch",
                          "-nx",
                          "-ex",
                          "set pagination off",
                          "-ex",
                          "thread apply all bt",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child;
    int error = posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "watchdog: cannot run gdb: %s\n", strerror(error));
        return false;
    }
    auto deadline = Clock::now() + kGdbTimeLimit;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 || Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fprintf(stderr, "watchdog: gdb did not finish\n");
            return false;
        }
        usleep(100 * 1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_text(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return "(unreadable)";
    char buffer[512];
    size_t size;
    while ((size = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, size);
    fclose(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

// Name, state, wait channel and system call of each thread, and its kernel
// stack where the kernel shows it.
void dump_from_proc() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string stat = read_text(task + "/stat");
        size_t paren = stat.rfind(')');
        std::string state = paren != std::string::npos && paren + 2 < stat.size()
                                    ? stat.substr(paren + 2, 1)
                                    : "?";
        fprintf(stderr, "thread %s (%s) state %s wchan %s syscall %s\n", entry->d_name,
                read_text(task + "/comm").c_str(), state.c_str(),
                read_text(task + "/wchan").c_str(), read_text(task + "/syscall").c_str());
        std::string stack = read_text(task + "/stack");
        if (stack != "(unreadable)" && !stack.empty()) fprintf(stderr, "%s\n", stack.c_str());
    }
    closedir(dir);
}

}  // namespace

void dump_all_threads() {
    fprintf(stderr, "watchdog: stacks of every thread of process %d\n", getpid());
    fflush(stderr);
    if (dump_with_gdb()) return;
    dump_from_proc();
}

Watchdog::Watchdog(Options options) : options_(std::move(options)) {
    thread_ = std::thread([this] { watch(); });
}

Watchdog::~Watchdog() {
    {
        // Signalled under the mutex, so that a thread checker sees the
        // signal belong to the wait.
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        stop_.notify_all();
    }
    thread_.join();
}

void Watchdog::watch() {
    const auto start = Clock::now();
    uint64_t last = options_.progress();
    auto last_change = start;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
        auto now = Clock::now();
        uint64_t progress = options_.progress();
        if (progress != last) {
            last = progress;
            last_change = now;
        }
        if (now - last_change > options_.stall_limit) fire("no progress");
        if (now - start > options_.time_limit) fire("the run took too long");
    }
}

void Watchdog::fire(const char *why) {
    fprintf(stderr, "\nwatchdog: %s: the run is taken for deadlocked\n", why);
    if (options_.describe) options_.describe(stderr);
    dump_all_threads();
    fprintf(stderr, "watchdog: aborting\n");
    fflush(stderr);
    abort();
}

}  // namespace stress

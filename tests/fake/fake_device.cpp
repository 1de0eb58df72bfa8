// The fake device and the calls of libtarnel.so that it stands in for.
#include "fake_device.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <processgroup/sched_policy.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tarnel.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAKE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAKE_SANITIZED 1
#endif

// Where a sanitizer runtime intercepts a call, forward to its interceptor so
// that it still sees the call (ThreadSanitizer derives ordering from handles).
extern "C" {
int __interceptor_open(const char *, int, ...) __attribute__((weak));
ssize_t __interceptor_read(int, void *, size_t) __attribute__((weak));
ssize_t __interceptor_write(int, const void *, size_t) __attribute__((weak));
int __interceptor_close(int) __attribute__((weak));
int __interceptor_fcntl(int, int, ...) __attribute__((weak));
int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
        __attribute__((weak));
void *__libc_malloc(size_t);
}

namespace {

template <typename F>
F next_symbol(const char *name, F interceptor) {
    if (interceptor != nullptr) return interceptor;
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        fprintf(stderr, "fake device: no %s to forward to\n", name);
        abort();
    }
    return reinterpret_cast<F>(symbol);
}

using open_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);
using fcntl_fn = int (*)(int, int, ...);
using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

open_fn real_open() {
    static open_fn fn = next_symbol<open_fn>("open", __interceptor_open);
    return fn;
}
read_fn real_read() {
    static read_fn fn = next_symbol<read_fn>("read", __interceptor_read);
    return fn;
}
write_fn real_write() {
    static write_fn fn = next_symbol<write_fn>("write", __interceptor_write);
    return fn;
}
close_fn real_close() {
    static close_fn fn = next_symbol<close_fn>("close", __interceptor_close);
    return fn;
}
fcntl_fn real_fcntl() {
    static fcntl_fn fn = next_symbol<fcntl_fn>("fcntl", __interceptor_fcntl);
    return fn;
}
create_fn real_pthread_create() {
    static create_fn fn = next_symbol<create_fn>("pthread_create", __interceptor_pthread_create);
    return fn;
}

struct ReadFault {
    int error;  // 0: the read returns 0
};

struct State {
    std::mutex mutex;
    std::condition_variable log_changed;

    std::vector<fake::Device> devices;
    std::vector<bool> library_fd_open;
    std::vector<int> reads_pending;
    std::condition_variable read_started;
    std::map<int, size_t> device_of_fd;  // every library handle on a device, dups too
    std::vector<std::pair<std::string, int>> opens;
    size_t writes = 0;

    std::optional<int> open_error;
    std::optional<int> reuse_number;
    std::optional<fake::Bytes> response_at_open;
    std::optional<int> write_error;
    std::optional<ssize_t> write_count;
    std::optional<int> close_error;
    std::optional<int> dup_error;
    std::deque<ReadFault> read_faults;
    std::optional<int> thread_start_error;
    std::chrono::milliseconds thread_start_delay{0};
    std::optional<int> setpriority_error;
    std::optional<std::pair<int, int>> sched_policy_failure;

    std::vector<fake::PriorityCall> priority_calls;
    std::vector<fake::SchedCall> sched_calls;
    std::vector<fake::ThreadStart> thread_starts;
    std::vector<fake::LogLine> log;
};

State &state() {
    static State *s = new State;  // never destroyed: the response thread may outlive main
    return *s;
}

std::optional<size_t> device_of(int fd) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.device_of_fd.find(fd);
    if (it == s.device_of_fd.end()) return std::nullopt;
    return it->second;
}

bool is_device_path(const char *path) {
    return path != nullptr && strcmp(path, "/dev/tarnel") == 0;
}

int open_device(const char *path, int flags) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.opens.emplace_back(path, flags);
    if (s.open_error) {
        errno = *s.open_error;
        s.open_error.reset();
        return -1;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    int library_fd = ends[0];
    if (s.reuse_number) {
        int number = *s.reuse_number;
        s.reuse_number.reset();
        if (number != library_fd) {
            if (real_fcntl()(number, F_GETFD) != -1) {
                fprintf(stderr, "fake device: handle %d is still in use\n", number);
                abort();
            }
            if (dup2(library_fd, number) != number) abort();
            real_close()(library_fd);
            library_fd = number;
        }
    }
    if (s.response_at_open) {
        send(ends[1], s.response_at_open->data(), s.response_at_open->size(), MSG_NOSIGNAL);
        s.response_at_open.reset();
    }
    s.device_of_fd[library_fd] = s.devices.size();
    s.devices.push_back({library_fd, ends[1]});
    s.library_fd_open.push_back(true);
    s.reads_pending.push_back(0);
    return library_fd;
}

ssize_t read_device(int fd, size_t index, void *buffer, size_t count) {
    State &s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (!s.read_faults.empty()) {
            ReadFault fault = s.read_faults.front();
            s.read_faults.pop_front();
            if (fault.error == 0) return 0;
            errno = fault.error;
            return -1;
        }
        if (index < s.reads_pending.size()) ++s.reads_pending[index];
        s.read_started.notify_all();
    }
    ssize_t result = real_read()(fd, buffer, count);
    int error = errno;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (index < s.reads_pending.size()) --s.reads_pending[index];
    }
    errno = error;
    return result;
}

#if !defined(FAKE_SANITIZED)
// Library code, for failing its allocations only.
std::atomic<uintptr_t> library_begin{0};
std::atomic<uintptr_t> library_end{0};
std::atomic<int> malloc_countdown{0};

int find_library(struct dl_phdr_info *info, size_t, void *) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&tarnel_init), &self) == 0) return 0;
    if (info->dlpi_addr != reinterpret_cast<uintptr_t>(self.dli_fbase)) return 0;
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        begin = std::min<uintptr_t>(begin, info->dlpi_addr + ph.p_vaddr);
        end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    library_begin = begin;
    library_end = end;
    return 1;
}
#endif

}  // namespace

// --- the calls libtarnel.so makes ---------------------------------------------

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (is_device_path(path)) return open_device(path, flags);
    return real_open()(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (is_device_path(path)) return open_device(path, flags);
    return real_open()(path, flags, mode);
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    if (auto index = device_of(fd)) return read_device(fd, *index, buffer, count);
    return real_read()(fd, buffer, count);
}

extern "C" ssize_t __read_chk(int fd, void *buffer, size_t count, size_t buffer_size) {
    if (count > buffer_size) abort();
    return read(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void *data, size_t count) {
    if (!device_of(fd)) return real_write()(fd, data, count);
    State &s = state();
    std::optional<ssize_t> reported;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.write_error) {
            errno = *s.write_error;
            s.write_error.reset();
            return -1;
        }
        ++s.writes;
        reported = s.write_count;
        s.write_count.reset();
    }
    ssize_t written = real_write()(fd, data, count);
    if (written >= 0 && reported) return *reported;
    return written;
}

extern "C" int close(int fd) {
    State &s = state();
    std::optional<int> error;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        auto it = s.device_of_fd.find(fd);
        if (it != s.device_of_fd.end()) {
            size_t index = it->second;
            s.device_of_fd.erase(it);
            if (s.devices[index].library_fd == fd && s.library_fd_open[index]) {
                s.library_fd_open[index] = false;
                error = s.close_error;
                s.close_error.reset();
            }
        }
    }
    int result = real_close()(fd);
    if (error) {
        errno = *error;
        return -1;
    }
    return result;
}

extern "C" int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    long argument = va_arg(args, long);
    va_end(args);
    bool duplicate = command == F_DUPFD || command == F_DUPFD_CLOEXEC;
    if (duplicate && device_of(fd)) {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.dup_error) {
            errno = *s.dup_error;
            s.dup_error.reset();
            return -1;
        }
    }
    int result = real_fcntl()(fd, command, argument);
    if (result >= 0 && duplicate) {
        if (auto index = device_of(fd)) {
            State &s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            s.device_of_fd[result] = *index;
        }
    }
    return result;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *arg) {
    State &s = state();
    std::chrono::milliseconds delay{0};
    if (start_routine == &tarnel_response_loop) {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.thread_starts.push_back({start_routine, arg});
        if (s.thread_start_error) {
            int error = *s.thread_start_error;
            s.thread_start_error.reset();
            return error;
        }
        delay = s.thread_start_delay;
        s.thread_start_delay = std::chrono::milliseconds(0);
    }
    int result = real_pthread_create()(thread, attr, start_routine, arg);
    if (result == 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
    return result;
}

extern "C" int setpriority(int which, id_t who, int value) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.priority_calls.push_back({which, static_cast<int>(who), value, gettid()});
    if (s.setpriority_error) {
        errno = *s.setpriority_error;
        return -1;
    }
    return 0;
}

extern "C" int set_sched_policy(int tid, SchedPolicy policy) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.sched_calls.push_back({tid, static_cast<int>(policy), gettid()});
    if (s.sched_policy_failure) {
        errno = s.sched_policy_failure->second;
        return s.sched_policy_failure->first;
    }
    return 0;
}

extern "C" int __android_log_print(int priority, const char *tag, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.log.push_back({priority, tag != nullptr ? tag : "", text});
    // Under the mutex, as with every signal here: a thread checker then sees
    // the signal belong to the wait.
    s.log_changed.notify_all();
    return 1;
}

#if !defined(FAKE_SANITIZED)
// Replaces the allocator's entry point to fail chosen allocations of the
// library; a sanitizer's allocator cannot be replaced this way.
extern "C" void *malloc(size_t size) {
    if (malloc_countdown.load(std::memory_order_relaxed) > 0) {
        auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        if (caller >= library_begin.load() && caller < library_end.load() &&
            malloc_countdown.fetch_sub(1) == 1) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return __libc_malloc(size);
}
#endif

// --- the test's side ------------------------------------------------------------

namespace fake {

void reset() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (Device &device : s.devices) {
        if (device.device_fd >= 0) real_close()(device.device_fd);
    }
    s.devices.clear();
    s.library_fd_open.clear();
    s.reads_pending.clear();
    s.device_of_fd.clear();
    s.opens.clear();
    s.writes = 0;
    s.open_error.reset();
    s.reuse_number.reset();
    s.response_at_open.reset();
    s.write_error.reset();
    s.write_count.reset();
    s.close_error.reset();
    s.dup_error.reset();
    s.read_faults.clear();
    s.thread_start_error.reset();
    s.thread_start_delay = std::chrono::milliseconds(0);
    s.setpriority_error.reset();
    s.sched_policy_failure.reset();
    s.priority_calls.clear();
    s.sched_calls.clear();
    s.thread_starts.clear();
    s.log.clear();
#if !defined(FAKE_SANITIZED)
    malloc_countdown = 0;
#endif
}

size_t device_count() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.devices.size();
}

Device device(size_t index) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (index >= s.devices.size()) abort();
    return s.devices[index];
}

Device current() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.devices.empty()) abort();
    return s.devices.back();
}

bool library_fd_open(size_t index) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.library_fd_open.at(index);
}

static int device_fd(std::optional<size_t> index) {
    Device d = index ? device(*index) : current();
    if (d.device_fd < 0) abort();
    return d.device_fd;
}

void respond(const Bytes &response, std::optional<size_t> index) {
    if (send(device_fd(index), response.data(), response.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(response.size())) {
        abort();
    }
}

std::optional<Bytes> next_message(std::optional<size_t> index, std::chrono::milliseconds timeout) {
    int fd = device_fd(index);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) return std::nullopt;
    Bytes message(static_cast<size_t>(size));
    if (recv(fd, message.data(), message.size(), MSG_DONTWAIT) != size) return std::nullopt;
    return message;
}

bool no_message(std::optional<size_t> index) {
    pollfd p{device_fd(index), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

bool wait_for_read(size_t index, std::chrono::milliseconds timeout) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.read_started.wait_for(lock, timeout, [&] {
        return index < s.reads_pending.size() && s.reads_pending[index] > 0;
    });
}

void hang_up(size_t index) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    Device &d = s.devices.at(index);
    if (d.device_fd >= 0) real_close()(d.device_fd);
    d.device_fd = -1;
}

void fail_open(int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().open_error = error;
}
void reuse_fd_number(int number) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().reuse_number = number;
}
void queue_response_at_open(const Bytes &response) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().response_at_open = response;
}
void fail_write(int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().write_error = error;
}
void short_write(ssize_t count) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().write_count = count;
}
void fail_close(int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().close_error = error;
}
void fail_dup(int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().dup_error = error;
}
void fail_reads(int count, int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    for (int i = 0; i < count; ++i) state().read_faults.push_back({error});
}
void fail_thread_start(int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().thread_start_error = error;
}
void fail_setpriority(int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().setpriority_error = error;
}
void fail_sched_policy(int ret, int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().sched_policy_failure = std::make_pair(ret, error);
}
void delay_thread_start(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().thread_start_delay = delay;
}

bool fail_library_malloc(int nth) {
#if defined(FAKE_SANITIZED)
    (void)nth;
    return false;
#else
    if (library_end.load() == 0) dl_iterate_phdr(find_library, nullptr);
    if (library_end.load() == 0) abort();
    malloc_countdown = nth;
    return true;
#endif
}

std::vector<PriorityCall> priority_calls() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().priority_calls;
}
std::vector<SchedCall> sched_calls() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().sched_calls;
}
std::vector<ThreadStart> response_thread_starts() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().thread_starts;
}
std::vector<std::pair<std::string, int>> device_opens() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().opens;
}
size_t device_writes() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().writes;
}

std::vector<LogLine> take_log() {
    std::lock_guard<std::mutex> guard(state().mutex);
    std::vector<LogLine> lines;
    lines.swap(state().log);
    return lines;
}

bool wait_for_log(size_t count, std::chrono::milliseconds timeout) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.log_changed.wait_for(lock, timeout, [&] { return s.log.size() >= count; });
}

static size_t count_entries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) abort();
    size_t count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

size_t thread_count() {
    return count_entries("/proc/self/task");
}

// Less the handle of the directory being listed.
size_t open_fd_count() {
    return count_entries("/proc/self/fd") - 1;
}

bool wait_for_thread_count(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (thread_count() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::optional<size_t> heap_in_use() {
#if defined(FAKE_SANITIZED)
    return std::nullopt;
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace fake

// SPDX-License-Identifier: Apache-2.0
// The fake device and the calls of libtarnel.so that it stands in for.
#include "fake_device.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <processgroup/sched_policy.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "interpose.h"
#include "library_code.h"
#include "tarnel.h"

#if defined(TEST_SANITIZED)
#define FAKE_SANITIZED 1
#endif
// The allocator is replaced through glibc's own entry points, and not under a
// sanitizer, which brings an allocator of its own.
#if defined(FAKE_SANITIZED) || !defined(__GLIBC__)
#define FAKE_FIXED_ALLOCATOR 1
#endif

// Where a sanitizer runtime intercepts a call, forward to its interceptor so
// that it still sees the call (ThreadSanitizer derives ordering from handles).
extern "C" {
int __interceptor_open(const char *, int, ...) __attribute__((weak));
ssize_t __interceptor_read(int, void *, size_t) __attribute__((weak));
ssize_t __interceptor_write(int, const void *, size_t) __attribute__((weak));
int __interceptor_close(int) __attribute__((weak));
int __interceptor_fcntl(int, int, ...) __attribute__((weak));
int __interceptor_fstat(int, struct stat *) __attribute__((weak));
int __interceptor_stat(const char *, struct stat *) __attribute__((weak));
int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
        __attribute__((weak));
int __interceptor_pthread_setname_np(pthread_t, const char *) __attribute__((weak));
#if !defined(FAKE_FIXED_ALLOCATOR)
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void __libc_free(void *);
#endif
}

namespace {

template <typename F>
F next_symbol(const char *name, F interceptor) {
    return interceptor != nullptr ? interceptor : interpose::next<F>("fake device", name);
}

using open_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);
using fcntl_fn = int (*)(int, int, ...);
using fstat_fn = int (*)(int, struct stat *);
using stat_fn = int (*)(const char *, struct stat *);
using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using setname_fn = int (*)(pthread_t, const char *);

// Where each call goes on from the fake: a sanitizer's interceptor where it has
// one, otherwise the definition after the test program's.
struct RealCalls {
    open_fn open;
    read_fn read;
    write_fn write;
    close_fn close;
    fcntl_fn fcntl;
    fstat_fn fstat;
    stat_fn stat;
    create_fn pthread_create;
    setname_fn pthread_setname_np;
};

const RealCalls &real() {
    static const RealCalls calls = {
            next_symbol<open_fn>("open", __interceptor_open),
            next_symbol<read_fn>("read", __interceptor_read),
            next_symbol<write_fn>("write", __interceptor_write),
            next_symbol<close_fn>("close", __interceptor_close),
            next_symbol<fcntl_fn>("fcntl", __interceptor_fcntl),
            next_symbol<fstat_fn>("fstat", __interceptor_fstat),
            next_symbol<stat_fn>("stat", __interceptor_stat),
            next_symbol<create_fn>("pthread_create", __interceptor_pthread_create),
            next_symbol<setname_fn>("pthread_setname_np", __interceptor_pthread_setname_np),
    };
    return calls;
}

struct ReadFault {
    int error;  // 0: the read returns 0
};

// One connection: the library's side, and the responder's view of it.
struct DeviceRecord {
    fake::Device device;
    bool library_fd_open = true;
    int reads_pending = 0;
    fake::DeviceActivity activity;
    uint64_t next_response = 0;  // number of the responder's next response
    bool closed_seen = false;    // the responder has seen the library's handle closed
    std::chrono::steady_clock::time_point closed_at{};
    bool hung_up = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable log_changed;

    std::vector<DeviceRecord> devices;
    std::vector<size_t> live;  // devices whose side is open and not finished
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
    std::optional<int> fstat_error;
    std::deque<ReadFault> read_faults;
    std::optional<int> gone_error;
    bool wake_on_close = true;
    std::optional<int> thread_start_error;
    std::chrono::milliseconds thread_start_delay{0};
    std::optional<int> setpriority_error;
    std::optional<std::pair<int, int>> sched_policy_failure;
    std::optional<int> thread_name_error;

    fake::FaultRates rates;
    std::mt19937_64 fault_random;
    std::array<size_t, fake::kFaultKinds> fault_counts{};

    std::vector<fake::PriorityCall> priority_calls;
    std::vector<fake::SchedCall> sched_calls;
    std::vector<fake::ThreadStart> thread_starts;
    std::vector<std::pair<std::string, pid_t>> thread_names;
    std::vector<fake::LogLine> log;
};

State &state() {
    static State *s = new State;  // never destroyed: the response thread may outlive main
    return *s;
}

// Initialise every lazy static before main, while the process has one thread.
// A later first call would initialise it under the guard's lock while another
// thread reads it past the guard's atomic check, an order helgrind cannot see.
__attribute__((constructor)) void initialise_before_threads() {
    state();
    real();
}

// --- fork --------------------------------------------------------------------
// The child of a fork gets a copy of the fake's state, with the mutex free and
// nothing half-changed. The mutex is taken after libtarnel.so has taken its
// lock: a thread inside the library holds that lock and may be about to take
// the mutex. Prepare handlers run in the reverse order of their registration,
// so these are registered before the library's (its constructor runs before
// any of the program's): from the program's .preinit_array.
void lock_for_fork() {
    state().mutex.lock();
}

void unlock_after_fork() {
    state().mutex.unlock();
}

struct Responder;
extern Responder *responder;

void unlock_in_child() {
    State &s = state();
    // Threads of the parent that waited on these do not exist here; a wait
    // state left by them could block a notification.
    new (&s.log_changed) std::condition_variable;
    new (&s.read_started) std::condition_variable;
    responder = nullptr;  // its thread is the parent's alone
    s.mutex.unlock();
}

void register_fork_handlers() {
    if (pthread_atfork(lock_for_fork, unlock_after_fork, unlock_in_child) != 0) abort();
}
__attribute__((section(".preinit_array"),
               used)) void (*const register_fork_handlers_early)() = register_fork_handlers;

std::atomic<uint64_t> next_thread_number{1};
thread_local uint64_t this_thread_number = 0;
// What the calling thread keeps for itself, while it captures.
thread_local fake::ThreadEvents *captured = nullptr;

std::atomic<int> device_calls{0};
std::atomic<void (*)()> device_call_hook{nullptr};
std::atomic<void (*)()> handle_made_hook{nullptr};

void run_handle_made_hook() {
    if (void (*hook)() = handle_made_hook.load()) hook();
}

// Marks one call that the library makes with its lock held.
class DeviceCall {
  public:
    DeviceCall() {
        device_calls.fetch_add(1);
        run_hook();
    }
    ~DeviceCall() {
        run_hook();
        device_calls.fetch_sub(1);
    }
    DeviceCall(const DeviceCall &) = delete;
    DeviceCall &operator=(const DeviceCall &) = delete;

  private:
    static void run_hook() {
        if (void (*hook)() = device_call_hook.load()) hook();
    }
};

// Whether a random fault of probability `p` happens; with the mutex held.
bool roll(State &s, double p) {
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(s.fault_random) < p;
}

template <size_t N>
int pick(State &s, const int (&errors)[N]) {
    return errors[s.fault_random() % N];
}

// Counts a fault, and keeps it for the calling thread if it captures; with the
// mutex held.
void record_fault(State &s, fake::Fault kind, int error, ssize_t count) {
    ++s.fault_counts[static_cast<size_t>(kind)];
    if (captured != nullptr) captured->faults.push_back({kind, error, count});
}

// The fault of one call, with the mutex held: the one the test queued for it
// (which this takes), otherwise one at the call's random rate; counted.
template <size_t N>
std::optional<int> take_fault(State &s, std::optional<int> &queued, double rate,
                              const int (&errors)[N], fake::Fault kind) {
    std::optional<int> error = queued;
    queued.reset();
    if (!error && roll(s, rate)) error = pick(s, errors);
    if (error) record_fault(s, kind, *error, -1);
    return error;
}

template <typename T>
void release(T &container) {
    T().swap(container);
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

int make_device(const char *path, int flags) {
    static const int kOpenErrors[] = {ENOENT, EACCES, EBUSY, ENXIO};
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.opens.emplace_back(path, flags);
    if (std::optional<int> error = take_fault(s, s.open_error, s.rates.open_failure, kOpenErrors,
                                              fake::Fault::open_failure)) {
        errno = *error;
        return -1;
    }
    int ends[2];
    if (interpose::device_socket_pair(ends) != 0) return -1;
    if (ends[1] <= STDERR_FILENO) {
        // The device side is no handle of the process's: a process that
        // closed its standard streams finds them still free.
        int moved = real().fcntl(ends[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved == -1) abort();
        real().close(ends[1]);
        ends[1] = moved;
    }
    int library_fd = ends[0];
    if (s.reuse_number) {
        int number = *s.reuse_number;
        s.reuse_number.reset();
        if (number != library_fd) {
            if (real().fcntl(number, F_GETFD) != -1) {
                fprintf(stderr, "fake device: handle %d is still in use\n", number);
                abort();
            }
            if (dup2(library_fd, number) != number) abort();
            real().close(library_fd);
            library_fd = number;
        }
    }
    // The library's end is close-on-exec as the open asked (dup2 above cleared it).
    if (real().fcntl(library_fd, F_SETFD, (flags & O_CLOEXEC) != 0 ? FD_CLOEXEC : 0) != 0) abort();
    if (s.response_at_open) {
        send(ends[1], s.response_at_open->data(), s.response_at_open->size(), MSG_NOSIGNAL);
        s.response_at_open.reset();
    }
    s.device_of_fd[library_fd] = s.devices.size();
    s.live.push_back(s.devices.size());
    DeviceRecord record;
    record.device = {library_fd, ends[1]};
    s.devices.push_back(std::move(record));
    return library_fd;
}

int open_device(const char *path, int flags) {
    DeviceCall call;
    int fd = make_device(path, flags);
    if (fd != -1) run_handle_made_hook();
    return fd;
}

// What fstat and stat show of the device: a misc character device, as the
// driver's node.
constexpr unsigned kMiscMajor = 10;
constexpr unsigned kDeviceMinor = 117;
constexpr mode_t kDeviceMode = S_IFCHR | 0600;
// The node's own file, in a devtmpfs of its own.
constexpr dev_t kNodeFilesystem = 5;
constexpr ino_t kNodeInode = 117;

void describe_device(struct stat *st) {
    st->st_mode = kDeviceMode;
    st->st_rdev = makedev(kMiscMajor, kDeviceMinor);
    st->st_size = 0;
    st->st_blocks = 0;
}

ssize_t read_device(int fd, size_t index, void *buffer, size_t count) {
    static const int kReadErrors[] = {EIO, EINTR, EAGAIN};
    State &s = state();
    uint64_t reader = fake::thread_number();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (index < s.devices.size()) {
            std::vector<uint64_t> &readers = s.devices[index].activity.readers;
            if (std::find(readers.begin(), readers.end(), reader) == readers.end()) {
                readers.push_back(reader);
            }
        }
        std::optional<ReadFault> fault;
        if (s.gone_error) {
            fault = ReadFault{*s.gone_error};
        } else if (!s.read_faults.empty()) {
            fault = s.read_faults.front();
            s.read_faults.pop_front();
        } else if (roll(s, s.rates.read_failure)) {
            fault = ReadFault{pick(s, kReadErrors)};
        } else if (roll(s, s.rates.read_zero)) {
            fault = ReadFault{0};
        }
        if (fault) {
            if (index < s.devices.size() && fault->error != EINTR) {
                ++s.devices[index].activity.empty_reads;
            }
            if (fault->error == 0) {
                record_fault(s, fake::Fault::read_zero, 0, 0);
                return 0;
            }
            record_fault(s, fake::Fault::read_failure, fault->error, -1);
            errno = fault->error;
            return -1;
        }
        if (index < s.devices.size()) ++s.devices[index].reads_pending;
        s.read_started.notify_all();
    }
    ssize_t result = real().read(fd, buffer, count);
    int error = errno;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (index < s.devices.size()) {
            --s.devices[index].reads_pending;
            if (result > 0) ++s.devices[index].activity.data_reads;
            if (result <= 0 && !(result < 0 && error == EINTR)) {
                ++s.devices[index].activity.empty_reads;
            }
        }
    }
    errno = error;
    return result;
}

#if !defined(FAKE_FIXED_ALLOCATOR)
// The library's allocations, failed and counted.
std::atomic<int> malloc_countdown{0};
std::atomic<long> library_heap{0};  // bytes the library holds from malloc
constexpr int kStaleHeapByte = 0xa5;

bool called_from_library(const void *return_address) {
    return test_common::in_library(return_address);
}
#endif

}  // namespace

// --- the calls libtarnel.so makes ---------------------------------------------

extern "C" int open(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (is_device_path(path)) return open_device(path, flags);
    return real().open(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (is_device_path(path)) return open_device(path, flags);
    return real().open(path, flags, mode);
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    if (auto index = device_of(fd)) return read_device(fd, *index, buffer, count);
    return real().read(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void *data, size_t count) {
    static const int kWriteErrors[] = {EIO, ENOSPC, EPIPE, EAGAIN, EINTR};
    if (!device_of(fd)) return real().write(fd, data, count);
    DeviceCall call;
    State &s = state();
    std::optional<ssize_t> reported;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (std::optional<int> error = take_fault(s, s.write_error, s.rates.write_failure,
                                                  kWriteErrors, fake::Fault::write_failure)) {
            errno = *error;
            return -1;
        }
        ++s.writes;
        if (captured != nullptr) ++captured->device_writes;
        reported = s.write_count;
        s.write_count.reset();
        if (!reported && count > 0 && roll(s, s.rates.short_write)) {
            reported = static_cast<ssize_t>(s.fault_random() % count);
        }
        if (reported) record_fault(s, fake::Fault::short_write, 0, *reported);
    }
    ssize_t written = real().write(fd, data, count);
    if (written >= 0 && reported) return *reported;
    return written;
}

extern "C" int close(int fd) {
    static const int kCloseErrors[] = {EIO, EINTR};
    State &s = state();
    bool open_handle = false;
    std::optional<int> error;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        auto it = s.device_of_fd.find(fd);
        if (it != s.device_of_fd.end()) {
            DeviceRecord &record = s.devices[it->second];
            s.device_of_fd.erase(it);
            // The driver's flush: an empty message wakes a waiting read with
            // 0, or makes the next read return 0 once.
            if (s.wake_on_close && record.device.device_fd >= 0) {
                send(record.device.device_fd, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (record.device.library_fd == fd && record.library_fd_open) {
                open_handle = true;
                record.library_fd_open = false;
                error = take_fault(s, s.close_error, s.rates.close_failure, kCloseErrors,
                                   fake::Fault::close_failure);
            }
        }
    }
    std::optional<DeviceCall> call;
    if (open_handle) call.emplace();
    int result = real().close(fd);
    call.reset();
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
    if (!duplicate || !device_of(fd)) return real().fcntl(fd, command, argument);
    int result;
    {
        // The duplicate and its entry come together: the child of a fork
        // has both or neither.
        State &s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.dup_error) {
            errno = *s.dup_error;
            s.dup_error.reset();
            return -1;
        }
        result = real().fcntl(fd, command, argument);
        auto it = s.device_of_fd.find(fd);
        if (result >= 0 && it != s.device_of_fd.end()) s.device_of_fd[result] = it->second;
    }
    if (result >= 0) run_handle_made_hook();
    return result;
}

extern "C" int fstat(int fd, struct stat *st) {
    if (device_of(fd)) {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.fstat_error) {
            errno = *s.fstat_error;
            return -1;
        }
    }
    int result = real().fstat(fd, st);
    if (result == 0 && device_of(fd)) describe_device(st);
    return result;
}

extern "C" int stat(const char *path, struct stat *st) {
    if (!is_device_path(path)) return real().stat(path, st);
    *st = {};
    describe_device(st);
    st->st_dev = kNodeFilesystem;
    st->st_ino = kNodeInode;
    st->st_nlink = 1;
    return 0;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *arg) {
    State &s = state();
    std::chrono::milliseconds delay{0};
    // The library's response thread, whatever internal entry it starts.
    if (test_common::in_library(__builtin_return_address(0))) {
        static const int kStartErrors[] = {EAGAIN, EPERM};
        std::lock_guard<std::mutex> guard(s.mutex);
        s.thread_starts.push_back({start_routine, arg});
        if (std::optional<int> error =
                    take_fault(s, s.thread_start_error, s.rates.thread_start_failure, kStartErrors,
                               fake::Fault::thread_start_failure)) {
            return *error;
        }
        delay = s.thread_start_delay;
        s.thread_start_delay = std::chrono::milliseconds(0);
    }
    int result = real().pthread_create(thread, attr, start_routine, arg);
    if (result == 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
    return result;
}

extern "C" int pthread_setname_np(pthread_t thread, const char *name) {
    State &s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.thread_names.emplace_back(name, gettid());
        if (s.thread_name_error) return *s.thread_name_error;
    }
    return real().pthread_setname_np(thread, name);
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
    va_list args;
    va_start(args, format);
    fake::LogLine line = test_common::log_line(priority, tag, format, args);
    va_end(args);
    line.thread = fake::thread_number();
    // As liblog may, whose write to the log daemon's socket can fail: a value
    // that the library must not pass on as its own errno.
    errno = ENOTSOCK;
    if (captured != nullptr) {
        captured->log.push_back(std::move(line));
        return 1;
    }
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.log.push_back(std::move(line));
    // Under the mutex, as with every signal here: a thread checker then sees
    // the signal belong to the wait.
    s.log_changed.notify_all();
    return 1;
}

// --- bionic's fortified entry points -----------------------------------------
// With _FORTIFY_SOURCE, which a platform tree sets for all device code, bionic
// turns the library's open, read and write into calls of these; bionic's own
// __open_2 and __openat_2 make the system call directly and would miss the
// fake. Each checks as bionic's does, and ends the process with bionic's line
// on a caller's fault, then goes where the plain call goes. glibc has
// __open_2, __openat_2 and __read_chk too; __write_chk is bionic's alone.
extern "C" {
int __open_2(const char *, int);
int __openat_2(int, const char *, int);
ssize_t __read_chk(int, void *, size_t, size_t);
ssize_t __write_chk(int, const void *, size_t, size_t);
int __interceptor_openat(int, const char *, int, ...) __attribute__((weak));
}

namespace {
using openat_fn = int (*)(int, const char *, int, ...);
openat_fn real_openat;

__attribute__((constructor)) void resolve_fortified_calls() {
    real_openat = next_symbol<openat_fn>("openat", __interceptor_openat);
}

// A caller's fault ends the process, with the line bionic writes for it.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fortify_fatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("FORTIFY: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    abort();
}

// The two-argument forms give no mode: flags that need one are a caller's fault.
void check_no_mode_needed(int flags) {
    if (interpose::takes_mode(flags)) {
        fortify_fatal("open: called with O_CREAT/O_TMPFILE but no mode");
    }
}

// `action` is what the call does to the caller's buffer: "write into" it for a
// read, "read from" it for a write.
void check_buffer(const char *call, const char *action, size_t count, size_t buffer_size) {
    if (count > static_cast<size_t>(SSIZE_MAX)) {
        fortify_fatal("%s: count %zu > SSIZE_MAX", call, count);
    }
    if (count > buffer_size) {
        fortify_fatal("%s: prevented %zu-byte %s %zu-byte buffer", call, count, action,
                      buffer_size);
    }
}
}  // namespace

// Not through open(path, flags): under bionic's fortified headers that call is
// __open_2 again.
extern "C" int __open_2(const char *path, int flags) {
    check_no_mode_needed(flags);
    if (is_device_path(path)) return open_device(path, flags);
    return real().open(path, flags, 0);
}

extern "C" int __openat_2(int dir_fd, const char *path, int flags) {
    check_no_mode_needed(flags);
    if (is_device_path(path)) return open_device(path, flags);
    return real_openat(dir_fd, path, flags, 0);
}

// Through the address: under bionic's fortified headers a call of read or
// write by name is __read_chk or __write_chk again, and would never end.
extern "C" ssize_t __read_chk(int fd, void *buffer, size_t count, size_t buffer_size) {
    check_buffer("read", "write into", count, buffer_size);
    return (&read)(fd, buffer, count);
}

extern "C" ssize_t __write_chk(int fd, const void *data, size_t count, size_t data_size) {
    check_buffer("write", "read from", count, data_size);
    return (&write)(fd, data, count);
}
// --- end of bionic's fortified entry points ----------------------------------

#if !defined(FAKE_FIXED_ALLOCATOR)
// Replaces the allocator's entry points to fail chosen allocations of the
// library and to count what it holds; a sanitizer's allocator cannot be
// replaced this way.
extern "C" void *malloc(size_t size) {
    bool library = called_from_library(__builtin_return_address(0));
    if (library && malloc_countdown.load(std::memory_order_relaxed) > 0 &&
        malloc_countdown.fetch_sub(1) == 1) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_malloc(size);
    if (library && block != nullptr) {
        library_heap.fetch_add(static_cast<long>(malloc_usable_size(block)));
        // What a block reused from the process's heap may hold: a fresh one
        // is zeros, which would hide bytes that the library never wrote.
        memset(block, kStaleHeapByte, size);
    }
    return block;
}

extern "C" void *calloc(size_t count, size_t size) {
    bool library = called_from_library(__builtin_return_address(0));
    if (library && malloc_countdown.load(std::memory_order_relaxed) > 0 &&
        malloc_countdown.fetch_sub(1) == 1) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_calloc(count, size);
    if (library && block != nullptr) {
        library_heap.fetch_add(static_cast<long>(malloc_usable_size(block)));
    }
    return block;
}

extern "C" void free(void *block) {
    if (block != nullptr && called_from_library(__builtin_return_address(0))) {
        library_heap.fetch_sub(static_cast<long>(malloc_usable_size(block)));
    }
    __libc_free(block);
}
#endif

// --- the responder ------------------------------------------------------------

namespace {

// Room for the largest message the library may write (65539 bytes), and one
// byte more to show a larger one.
constexpr size_t kMessageRoom = 65540;
// Messages taken from one connection before the others get their turn.
constexpr int kDrainBatch = 64;

struct Responder {
    fake::ResponderOptions options;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Written before `stopping`; atomic too, so that a thread checker, which
    // cannot see the order that `stopping` gives, sees no race on it.
    std::atomic<std::chrono::steady_clock::time_point> deadline{};
    fake::ResponderFigures figures;  // the thread's alone until joined
    std::mt19937_64 random;
};

Responder *responder = nullptr;  // started and stopped by the test's thread

struct LiveDevice {
    size_t index;
    int fd;
    bool library_open;
};

class Serving {
  public:
    explicit Serving(Responder &r) : r_(r), message_(kMessageRoom) {
        r_.random.seed(r_.options.seed);
    }

    void run() {
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            bool stopping = r_.stopping.load();
            snapshot();
            if (stopping &&
                (live_.empty() || std::chrono::steady_clock::now() > r_.deadline.load())) {
                r_.figures.unfinished = live_.size();
                return;
            }
            polls_.clear();
            for (const LiveDevice &d : live_) polls_.push_back({d.fd, POLLIN, 0});
            auto wait = std::max(next_tick - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
            auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                             static_cast<long>(nanoseconds % 1000000000)};
            if (ppoll(polls_.data(), polls_.size(), &timeout, nullptr) > 0) {
                for (size_t i = 0; i < live_.size(); ++i) {
                    if (polls_[i].revents != 0) drain(live_[i], stopping);
                }
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
                next_tick = now + r_.options.tick;
                for (const LiveDevice &d : live_) {
                    if (d.fd >= 0) tick(d, now, stopping);
                }
            }
        }
    }

  private:
    bool chance(double p) {
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(r_.random) < p;
    }

    void snapshot() {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        live_.clear();
        for (size_t index : s.live) {
            const DeviceRecord &d = s.devices[index];
            live_.push_back({index, d.device.device_fd, d.library_fd_open});
        }
    }

    // Whether the library has closed every handle on the device side `fd`.
    static bool peer_closed(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    }

    // Takes the messages waiting on `d`; closes the device once the library
    // has closed every handle on it and everything has been taken. Its number
    // may name another handle right after: `d.fd` is -1 from then on.
    void drain(LiveDevice &d, bool stopping) {
        for (int taken = 0; taken < kDrainBatch; ++taken) {
            ssize_t size = recv(d.fd, message_.data(), message_.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (size < 0) {
                // A peer that closed with responses unread leaves ECONNRESET
                // for one call, ahead of the messages still queued.
                if (errno == ECONNRESET || errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                fprintf(stderr, "fake device: responder: recv: %s\n", strerror(errno));
                abort();
            }
            // Zero bytes: the end, or (never from the library) an empty message.
            if (size == 0 && peer_closed(d.fd)) {
                finish(d.index);
                d.fd = -1;
                return;
            }
            ++r_.figures.messages;
            {
                State &s = state();
                std::lock_guard<std::mutex> guard(s.mutex);
                ++s.devices[d.index].activity.messages;
            }
            if (r_.options.on_message) {
                r_.options.on_message(d.index, message_.data(), static_cast<size_t>(size));
            }
            if (d.library_open && !stopping && chance(r_.options.answer_rate)) respond(d);
        }
    }

    void tick(const LiveDevice &d, std::chrono::steady_clock::time_point now, bool stopping) {
        if (d.library_open) {
            if (!stopping && chance(r_.options.unsolicited_rate)) respond(d);
            return;
        }
        // The library has closed its handle; a response thread may still read.
        bool first_look = false, hang_up = false;
        {
            State &s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            DeviceRecord &record = s.devices[d.index];
            if (!record.closed_seen) {
                record.closed_seen = true;
                record.closed_at = now;
                first_look = true;
            }
            hang_up = !record.hung_up &&
                      (stopping || now - record.closed_at >= r_.options.hang_up_after);
            if (hang_up) record.hung_up = true;
        }
        if (first_look && !stopping && chance(r_.options.late_response_rate) && respond(d)) {
            ++r_.figures.late_responses;
        }
        if (hang_up) {
            shutdown(d.fd, SHUT_WR);
            ++r_.figures.hang_ups;
        }
    }

    bool respond(const LiveDevice &d) {
        State &s = state();
        uint64_t seq;
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            seq = s.devices[d.index].next_response;
        }
        fake::Bytes response = r_.options.make_response
                                       ? r_.options.make_response(d.index, seq)
                                       : fake::Bytes(reinterpret_cast<const uint8_t *>(&seq),
                                                     reinterpret_cast<const uint8_t *>(&seq + 1));
        ssize_t sent = send(d.fd, response.data(), response.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(response.size())) {
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++r_.figures.responses_full;
            return false;
        }
        ++r_.figures.responses;
        std::lock_guard<std::mutex> guard(s.mutex);
        DeviceRecord &record = s.devices[d.index];
        ++record.next_response;
        ++record.activity.responses;
        return true;
    }

    void finish(size_t index) {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        DeviceRecord &record = s.devices[index];
        if (record.device.device_fd >= 0) real().close(record.device.device_fd);
        record.device.device_fd = -1;
        record.activity.finished = true;
        s.live.erase(std::remove(s.live.begin(), s.live.end(), index), s.live.end());
    }

    Responder &r_;
    std::vector<uint8_t> message_;
    std::vector<LiveDevice> live_;
    std::vector<pollfd> polls_;
};

}  // namespace

// --- the test's side ------------------------------------------------------------

namespace {

// Sets one field of the state, under its mutex.
template <typename T, typename V>
void set_locked(T State::*field, V &&value) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().*field = std::forward<V>(value);
}

// A copy of one field of the state, taken under its mutex.
template <typename T>
T copy_locked(T State::*field) {
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().*field;
}

}  // namespace

namespace fake {

uint64_t thread_number() {
    if (this_thread_number == 0) this_thread_number = next_thread_number.fetch_add(1);
    return this_thread_number;
}

void reset() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (responder != nullptr) {
        fprintf(stderr, "fake device: reset() while the responder runs\n");
        abort();
    }
    for (DeviceRecord &record : s.devices) {
        if (record.device.device_fd >= 0) real().close(record.device.device_fd);
    }
    // Containers are released, not only cleared: a test that compares the heap
    // before and after sees no capacity left over from earlier records.
    release(s.devices);
    release(s.live);
    s.device_of_fd.clear();
    release(s.opens);
    s.writes = 0;
    s.open_error.reset();
    s.reuse_number.reset();
    s.response_at_open.reset();
    s.write_error.reset();
    s.write_count.reset();
    s.close_error.reset();
    s.dup_error.reset();
    s.fstat_error.reset();
    s.read_faults.clear();
    s.gone_error.reset();
    s.wake_on_close = true;
    s.thread_start_error.reset();
    s.thread_start_delay = std::chrono::milliseconds(0);
    s.setpriority_error.reset();
    s.sched_policy_failure.reset();
    s.thread_name_error.reset();
    s.rates = FaultRates{};
    s.fault_counts = {};
    release(s.priority_calls);
    release(s.sched_calls);
    release(s.thread_starts);
    release(s.thread_names);
    release(s.log);
    device_call_hook = nullptr;
    handle_made_hook = nullptr;
#if !defined(FAKE_FIXED_ALLOCATOR)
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
    return s.devices[index].device;
}

Device current() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.devices.empty()) abort();
    return s.devices.back().device;
}

bool library_fd_open(size_t index) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.devices.at(index).library_fd_open;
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
    // A library end closed with responses unread (a wake on close among them)
    // leaves ECONNRESET for one call, ahead of the messages still queued.
    if (size < 0 && errno == ECONNRESET) {
        size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    }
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
        return index < s.devices.size() && s.devices[index].reads_pending > 0;
    });
}

void hang_up(size_t index) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (responder != nullptr) {
        fprintf(stderr, "fake device: hang_up() while the responder runs\n");
        abort();
    }
    Device &d = s.devices.at(index).device;
    if (d.device_fd >= 0) real().close(d.device_fd);
    d.device_fd = -1;
    s.live.erase(std::remove(s.live.begin(), s.live.end(), index), s.live.end());
}

DeviceActivity device_activity(size_t index) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.devices.at(index).activity;
}

void start_responder(ResponderOptions options) {
    if (responder != nullptr) {
        fprintf(stderr, "fake device: the responder runs already\n");
        abort();
    }
    auto *r = new Responder;
    r->options = std::move(options);
    r->thread = std::thread([r] { Serving(*r).run(); });
    std::lock_guard<std::mutex> guard(state().mutex);
    responder = r;
}

ResponderFigures stop_responder(std::chrono::milliseconds timeout) {
    Responder *r;
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        r = responder;
    }
    if (r == nullptr) {
        fprintf(stderr, "fake device: the responder does not run\n");
        abort();
    }
    r->deadline = std::chrono::steady_clock::now() + timeout;
    r->stopping.store(true);
    r->thread.join();
    ResponderFigures figures = r->figures;
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        responder = nullptr;
    }
    delete r;
    return figures;
}

void fail_open(int error) {
    set_locked(&State::open_error, error);
}
void reuse_fd_number(int number) {
    set_locked(&State::reuse_number, number);
}
void queue_response_at_open(const Bytes &response) {
    set_locked(&State::response_at_open, response);
}
void fail_write(int error) {
    set_locked(&State::write_error, error);
}
void short_write(ssize_t count) {
    set_locked(&State::write_count, count);
}
void fail_close(int error) {
    set_locked(&State::close_error, error);
}
void fail_dup(int error) {
    set_locked(&State::dup_error, error);
}
void fail_fstat(int error) {
    std::optional<int> fault;
    if (error != 0) fault = error;
    set_locked(&State::fstat_error, fault);
}
void fail_reads(int count, int error) {
    std::lock_guard<std::mutex> guard(state().mutex);
    for (int i = 0; i < count; ++i) state().read_faults.push_back({error});
}
void gone(int error) {
    set_locked(&State::gone_error, error);
}
void answering() {
    set_locked(&State::gone_error, std::nullopt);
}
void wake_on_close(bool wake) {
    set_locked(&State::wake_on_close, wake);
}
void fail_thread_start(int error) {
    set_locked(&State::thread_start_error, error);
}
void fail_setpriority(int error) {
    set_locked(&State::setpriority_error, error);
}
void fail_sched_policy(int ret, int error) {
    set_locked(&State::sched_policy_failure, std::make_pair(ret, error));
}
void fail_thread_name(int error) {
    set_locked(&State::thread_name_error, error);
}
void delay_thread_start(std::chrono::milliseconds delay) {
    set_locked(&State::thread_start_delay, delay);
}

const char *fault_name(Fault kind) {
    switch (kind) {
        case Fault::open_failure:
            return "open failure";
        case Fault::thread_start_failure:
            return "thread start failure";
        case Fault::write_failure:
            return "write failure";
        case Fault::short_write:
            return "short write";
        case Fault::read_failure:
            return "read failure";
        case Fault::read_zero:
            return "read returning 0";
        case Fault::close_failure:
            return "close failure";
    }
    return "?";
}

void set_fault_rates(const FaultRates &rates, uint64_t seed) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().rates = rates;
    state().fault_random.seed(seed);
}

std::array<size_t, kFaultKinds> injected_faults() {
    return copy_locked(&State::fault_counts);
}

int device_calls_in_progress() {
    return device_calls.load();
}

void set_handle_made_hook(void (*hook)()) {
    handle_made_hook = hook;
}

void set_device_call_hook(void (*hook)()) {
    device_call_hook = hook;
}

void capture_thread_events(bool capture) {
    delete captured;
    captured = capture ? new ThreadEvents : nullptr;
}

ThreadEvents take_thread_events() {
    if (captured == nullptr) {
        fprintf(stderr, "fake device: this thread does not capture its events\n");
        abort();
    }
    ThreadEvents events;
    std::swap(events, *captured);
    return events;
}

bool fail_library_malloc(int nth) {
#if defined(FAKE_FIXED_ALLOCATOR)
    (void)nth;
    return false;
#else
    if (!test_common::locate_library()) abort();
    malloc_countdown = nth;
    return true;
#endif
}

std::vector<PriorityCall> priority_calls() {
    return copy_locked(&State::priority_calls);
}
std::vector<SchedCall> sched_calls() {
    return copy_locked(&State::sched_calls);
}
std::vector<ThreadStart> response_thread_starts() {
    return copy_locked(&State::thread_starts);
}
std::vector<std::pair<std::string, int>> device_opens() {
    return copy_locked(&State::opens);
}
size_t device_writes() {
    return copy_locked(&State::writes);
}
std::vector<std::pair<std::string, pid_t>> thread_names() {
    return copy_locked(&State::thread_names);
}
std::vector<int> library_handles() {
    std::lock_guard<std::mutex> guard(state().mutex);
    std::vector<int> handles;
    for (const auto &entry : state().device_of_fd) handles.push_back(entry.first);
    return handles;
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
#if defined(FAKE_FIXED_ALLOCATOR)
    return std::nullopt;
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

std::optional<long> library_heap_in_use() {
#if defined(FAKE_FIXED_ALLOCATOR)
    return std::nullopt;
#else
    if (!test_common::locate_library()) abort();
    return library_heap.load();
#endif
}

}  // namespace fake

// SPDX-License-Identifier: Apache-2.0
// Device state, the rules' decisions, the responder thread and fork.
#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "echo_response.h"
#include "error_text.h"
#include "handles.h"
#include "hexdump.h"
#include "interpose.h"
#include "libc_next.h"
#include "rules.h"
#include "tarnel_frame.h"

namespace tarnel_emulator {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr char kRulesVariable[] = "TARNEL_EMULATOR_RULES";
constexpr char kTraceVariable[] = "TARNEL_EMULATOR_TRACE";
// What an exec hands the new program of the devices it inherits:
// "HANDLE:END:ACCESS:INODE" for each handle, comma-separated.
constexpr char kInheritedVariable[] = "TARNEL_EMULATOR_INHERITED";
// Bytes of a malformed message shown in its report.
constexpr size_t kMaxDumpedBytes = 512;
// The responder's pause after a failed poll, so that a lasting failure does
// not spin.
constexpr std::chrono::milliseconds kPollRetryDelay{10};
// The longest the responder sleeps: after one of its descriptors moved (see
// free_number) its poll may watch a stale number until then.
constexpr int kLongestPollMs = 1000;
// What fstat reports: a misc character device, readable and writable by all.
constexpr unsigned kMiscMajor = 10;
constexpr mode_t kDeviceMode = S_IFCHR | 0600;  // the driver's node
constexpr ino_t kNodeInode = 0x7461726e;        // the node at its path
// The kernel's largest count for one read or write.
constexpr size_t kMaxReadWrite = INT_MAX & ~static_cast<size_t>(4095);
// The lowest number the emulator's own descriptors move to, where programs
// that pick a number of their own (a shell's 3 to 9, its saved copies from
// 10) do not look.
constexpr int kOwnNumbers = 1000;

// --- signals and the lock ----------------------------------------------------------

// Blocks every signal for its lifetime: code that holds the lock or allocates
// runs inside one, so no handler can interrupt it on its own thread.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

    // Runs `wait` (which neither locks nor allocates) with the caller's mask.
    template <typename F>
    void unblocked(F wait) {
        sigset_t all;
        pthread_sigmask(SIG_SETMASK, &old_, &all);
        wait();
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
    }

  private:
    sigset_t old_;
};

// --- diagnostics ---------------------------------------------------------------

// Every line goes to standard error in one write, straight to libc: neither
// stdio's buffer nor the emulator's own locks are involved.
void report(const std::string &text, const Bytes *bytes = nullptr, size_t bytes_size = 0) {
    // Standard error that is a device handle (or one of the emulator's own)
    // would take the report as a message, and report that in turn.
    if (slot_of(2) != 0) return;
    std::string out = "tarnel-emulator: " + text + "\n";
    if (bytes != nullptr) {
        size_t shown = bytes->size() < kMaxDumpedBytes ? bytes->size() : kMaxDumpedBytes;
        for (const std::string &line : tarnel_text::hexdump_lines(bytes->data(), shown)) {
            out += "tarnel-emulator:   " + line + "\n";
        }
        if (bytes_size > shown) {
            out += "tarnel-emulator:   (" + std::to_string(bytes_size - shown) +
                   " more bytes not shown)\n";
        }
    }
    const char *at = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t written = next::write()(2, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        at += written;
        left -= static_cast<size_t>(written);
    }
}

std::string hex32(uint32_t value) {
    char text[sizeof("0xffffffff")];
    (void)snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

std::string byte_count(size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string errno_text(int error) {
    const char *name = strerrorname_np(error);
    return std::string(name != nullptr ? name : std::to_string(error).c_str()) + " (" +
           tarnel_text::error_text(error) + ")";
}

std::string describe(const tarnel_frames::Frame &frame) {
    if (frame.cmd_type == TARNEL_WIRE_CMD_REGISTER) {
        return std::string("registration with ") + frame.service->name + ": reg_word " +
               hex32(frame.reg_word) + ", reg_byte " + hex32(frame.reg_byte);
    }
    return std::string("request to ") + frame.service->name + ": command " + hex32(frame.command) +
           ", words " + hex32(frame.word0) + " " + hex32(frame.word1) + " " + hex32(frame.word2) +
           ", payload " + byte_count(frame.payload_size);
}

std::string describe(const Decision &decision) {
    std::string text;
    switch (decision.action) {
        case Action::kEcho:
            text = "echo";
            break;
        case Action::kReply:
            text = "reply of " + byte_count(decision.rule->reply.size());
            break;
        case Action::kSilent:
            text = "no answer";
            break;
        case Action::kFail:
            text = "fail with " + errno_text(decision.rule->error);
            break;
        case Action::kGone:
            text = decision.rule->error == 0
                           ? std::string("gone: reads return 0")
                           : "gone: reads fail with " + errno_text(decision.rule->error);
            break;
    }
    if (decision.rule == nullptr) return text + " (default)";
    const Rule &rule = *decision.rule;
    if (rule.delay_ms > 0) text += ", delay " + std::to_string(rule.delay_ms) + " ms";
    if (rule.repeat > 1) {
        text += ", " + std::to_string(rule.repeat) + " times, " + std::to_string(rule.interval_ms) +
                " ms apart";
    }
    return text + " (rule of line " + std::to_string(rule.line) + ")";
}

// --- configuration ---------------------------------------------------------------

struct Configuration {
    Rules rules;
    std::string error;  // non-empty: the rules file is unusable
    bool trace = false;
};

// Read afresh at each open: a connection keeps the rules it was opened with,
// and a long-running process picks up an edited file at its next open.
std::shared_ptr<const Configuration> load_configuration() {
    auto config = std::make_shared<Configuration>();
    // getenv races only with changes to the environment, which the emulator
    // never makes.
    const char *trace = getenv(kTraceVariable);  // NOLINT(concurrency-mt-unsafe)
    config->trace = trace != nullptr && *trace != '\0' && strcmp(trace, "0") != 0;
    const char *path = getenv(kRulesVariable);  // NOLINT(concurrency-mt-unsafe)
    if (path != nullptr && *path != '\0') {
        if (!config->rules.load(path, &config->error)) {
            if (config->error.empty()) config->error = std::string("rules file ") + path;
        } else if (config->trace) {
            report("rules file " + std::string(path) + ": " + std::to_string(config->rules.size()) +
                   (config->rules.size() == 1 ? " rule" : " rules"));
        }
    }
    return config;
}

// --- devices ---------------------------------------------------------------------

// The sizes of the answers sent to a caller's end, newest last, of which
// those not read yet are the newest: the bytes its end holds say how many
// (every answer is at least one byte; a close's wake-up, none). Room for
// every answer a device may hold, made at the open: a send allocates nothing.
class SentSizes {
  public:
    static constexpr size_t kRoom = kMaxHeld + kMaxRepeat + 1;

    void add(size_t size) {
        if (count_ == kRoom) drop_oldest();
        sizes_[(first_ + count_) % kRoom] = static_cast<uint16_t>(size);
        ++count_;
        bytes_ += size;
    }
    // At least as many as are unread.
    size_t most_unread() const { return count_; }
    // How many of them are unread, when the caller's end holds `bytes`;
    // forgets the others (each call forgets those read since the last).
    size_t unread(size_t bytes) {
        while (count_ > 0 && bytes_ > bytes) drop_oldest();
        return count_;
    }

  private:
    void drop_oldest() {
        bytes_ -= sizes_[first_];
        first_ = (first_ + 1) % kRoom;
        --count_;
    }

    uint16_t sizes_[kRoom] = {};
    size_t first_ = 0;
    size_t count_ = 0;
    size_t bytes_ = 0;  // of the sizes kept
};
static_assert(TARNEL_WIRE_RESPONSE_SIZE <= UINT16_MAX, "an answer's size fits");

struct Device {
    std::shared_ptr<const Configuration> config;
    uint32_t id = 0;            // its handles' slots name it
    uint64_t number = 0;        // 1 for the process's first open, and so on
    int device_end = -1;        // the emulator's end of the socket pair
    dev_t st_dev = 0;           // the caller's end, as fstat shows it
    ino_t st_ino = 0;           // cppcheck-suppress unusedStructMember
    uint32_t sequence = 0;      // messages taken so far
    std::deque<Bytes> waiting;  // answers due, behind a caller's end that is full
    uint32_t later_count = 0;   // its answers in the later queue
    SentSizes sent;
    bool closed = false;  // every handle of the caller's is closed
    // Gone away (a rule's `gone`): its end is closed, so reads return 0 and
    // poll shows a hang-up; with an error, check_read() fails reads with it.
    // Writes fail with EIO. It ends when the last handle the emulator knows
    // of is closed.
    bool gone = false;
    int gone_error = 0;
};

// An answer that is not due yet.
struct Later {
    Clock::time_point due;
    uint64_t order;  // FIFO among answers due at the same time
    std::shared_ptr<Device> device;
    Bytes bytes;                 // cppcheck-suppress unusedStructMember
    const Rule *gone = nullptr;  // not an answer: the device goes away as this rule says
};

struct LaterFirst {
    bool operator()(const Later &a, const Later &b) const {
        return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
};

// Made at the first open, under the lock; never destroyed, since callers and
// the responder may run during exit.
struct ResponderLists;
struct Devices {
    std::vector<std::shared_ptr<Device>> by_id;  // index id - 1; nullptr: free
    std::vector<uint32_t> free_ids;
    std::priority_queue<Later, std::vector<Later>, LaterFirst> later;
    uint64_t order = 0;
    // Set only in a forked child's copy, which no thread of the parent's
    // touches: what the child inherits of the parent and never uses, kept
    // reachable so that a leak checker of the child finds it held rather
    // than lost, and never freed, as the parent's threads may have been
    // changing it. Linking it here lets the fork handler allocate nothing.
    // cppcheck-suppress unusedStructMember
    ResponderLists *forsaken_lists = nullptr;
    // cppcheck-suppress unusedStructMember
    Devices *forsaken_before = nullptr;
};

// The responder's own lists, on the heap and named by the state, so that a
// forked child, which lacks the thread, still holds them.
struct ResponderLists {
    bool stop = false;  // told to end, by the close of the last device
    std::vector<pollfd> polled;
    std::vector<std::shared_ptr<Device>> polled_devices;
    Bytes buffer;
};

// Everything here is constant-initialised: there is no first-use
// initialisation that a fork or a signal could catch half done.
struct State {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Devices *devices = nullptr;
    ResponderLists *responder_lists = nullptr;
    Devices *forsaken = nullptr;  // the parents' devices, newest first
    // Inherited devices that a forked child's handler gave new sockets and
    // that get their state at the child's first need of it: ids 1 to this.
    uint32_t reborn = 0;
    uint64_t opened = 0;
    int wake_fd = -1;  // the responder's wake-up; -1 until it runs
    ino_t wake_ino = 0;
    bool responder_running = false;
    pthread_t responder_thread{};  // while it runs
    pid_t pid = 0;                 // the process the state is of; 0 until the emulator starts
};

State state;

// Whether this thread is in fork(), between the prepare and the parent or
// child handlers. A child whose process is not the state's, on a thread that
// is not forking, was made by vfork: that thread's own flag is clear. (In
// the static TLS of a library loaded at start-up: reading it allocates
// nothing.)
__attribute__((tls_model("initial-exec"))) thread_local bool forking = false;

void after_fork_in_child();
void adopt_reborn_locked();

class Locked {
  public:
    // As found: the state of a forked child's inherited devices stays to be
    // made (it allocates), for a section that needs only what is known
    // without it.
    enum Making { made, as_found };

    explicit Locked(Making making = made) {
        lock();
        if (making == made && state.reborn != 0) adopt_reborn_locked();
    }
    ~Locked() { pthread_mutex_unlock(&state.mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    static void lock() {
        if (pthread_mutex_trylock(&state.mutex) == 0) return;
        // Held. In a forked child no thread can hold it, but the state may
        // not be made anew yet: another library's fork handler, run before
        // the emulator's, may call on a device handle. Make it anew now.
        if (state.pid != 0 && state.pid != getpid()) {
            after_fork_in_child();
            if (pthread_mutex_trylock(&state.mutex) == 0) return;
        }
        pthread_mutex_lock(&state.mutex);
    }
};

Devices &devices_locked() {
    if (state.devices == nullptr) state.devices = new Devices;
    return *state.devices;
}

Device *device_by_id_locked(uint32_t id) {
    if (state.devices == nullptr || id == 0 || id > state.devices->by_id.size()) return nullptr;
    return state.devices->by_id[id - 1].get();
}

// The device that `fd` is a handle on, checked against what the number is now.
std::shared_ptr<Device> lookup_locked(int fd) {
    const uint32_t slot = slot_of(fd);
    if (!is_device_slot(slot)) return nullptr;
    Device *device = device_by_id_locked(slot_device(slot));
    struct stat st;
    if (device == nullptr || device->closed || next::fstat()(fd, &st) != 0 ||
        st.st_dev != device->st_dev || st.st_ino != device->st_ino) {
        clear_slot(fd, slot);
        return nullptr;
    }
    return state.devices->by_id[device->id - 1];
}

// Moves one of the emulator's own new descriptors up to where programs do
// not look for theirs (kOwnNumbers, or half the limit when that is low); it
// stays where it is when there is no room there.
int own_number(int fd) {
    struct rlimit limit;
    int lowest = kOwnNumbers;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 2 * rlim_t{kOwnNumbers}) {
        lowest = static_cast<int>(limit.rlim_cur / 2);
    }
    // Never 0-2, whatever the limit: in a process that closed its standard
    // streams, a printf would reach a device there.
    if (lowest <= STDERR_FILENO) lowest = STDERR_FILENO + 1;
    if (fd >= lowest) return fd;
    const int moved = next::fcntl()(fd, F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) return fd;
    if (moved >= kTrackedHandles) {
        (void)next::close()(moved);
        return fd;
    }
    (void)next::close()(fd);
    return moved;
}

// -1 with errno when there is none.
int make_wake_fd_locked() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    fd = own_number(fd);
    struct stat st;
    if (next::fstat()(fd, &st) != 0) {
        const int error = errno;
        (void)next::close()(fd);
        errno = error;
        return -1;
    }
    set_slot(fd, kInternal);
    state.wake_ino = st.st_ino;
    return fd;
}

// Whether the wake-up's number is still the emulator's: it is never read or
// written once a raw system call closed it and the number went to a file of
// the program's.
bool wake_fd_ours_locked() {
    struct stat st;
    return next::fstat()(state.wake_fd, &st) == 0 && st.st_ino == state.wake_ino;
}

void wake_responder_locked() {
    if (state.wake_fd < 0) return;
    if (!wake_fd_ours_locked()) {
        clear_slot(state.wake_fd, kInternal);
        state.wake_fd = make_wake_fd_locked();
        if (state.wake_fd < 0) return;  // the responder wakes within kLongestPollMs
    }
    uint64_t one = 1;
    (void)next::write()(state.wake_fd, &one, sizeof(one));
}

void trace_sent(const Device &device, const uint8_t *bytes, size_t size) {
    if (device.config->trace) {
        Bytes shown(bytes, bytes + size);
        report("device " + std::to_string(device.number) + ": response of " + byte_count(size) +
                       ":",
               &shown, size);
    }
}

// Sends what waits on `device` until its caller's end is full.
void send_waiting_locked(Device &device) {
    while (!device.waiting.empty()) {
        const Bytes &bytes = device.waiting.front();
        ssize_t sent = next::send()(device.device_end, bytes.data(), bytes.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            // EAGAIN: wait for room. Anything else: the caller's end is gone,
            // which the responder finds by its hang-up.
            if (errno != EAGAIN && errno != EWOULDBLOCK) device.waiting.clear();
            return;
        }
        trace_sent(device, bytes.data(), bytes.size());
        device.sent.add(bytes.size());
        device.waiting.pop_front();
    }
}

int start_responder_locked();

// An answer that is due now: sent at once unless earlier ones wait. Only an
// answer that has to wait is copied (the common path allocates nothing, so
// a write from a signal handler is as safe as the interrupted code allows).
void deliver_locked(Device &device, const uint8_t *bytes, size_t size) {
    if (device.closed || device.device_end < 0) return;
    if (device.waiting.empty()) {
        ssize_t sent = next::send()(device.device_end, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            trace_sent(device, bytes, size);
            device.sent.add(size);
            return;
        }
        // Anything but a full end: the caller's end is gone, which the
        // responder finds by its hang-up.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
    const bool was_empty = device.waiting.empty();
    device.waiting.emplace_back(bytes, bytes + size);
    if (was_empty) {
        // Full: the responder sends the rest when there is room.
        start_responder_locked();
        wake_responder_locked();
    }
}

// Answers `repeat` times as `rule` times them (now, or later).
void answer_locked(const std::shared_ptr<Device> &device, const uint8_t *bytes, size_t size,
                   const Rule *rule) {
    const uint64_t first_ms = rule != nullptr ? rule->delay_ms : 0;
    const uint32_t repeat = rule != nullptr ? rule->repeat : 1;
    const uint64_t interval_ms = rule != nullptr ? rule->interval_ms : 0;
    const Clock::time_point now = Clock::now();
    bool later = false;
    for (uint32_t i = 0; i < repeat; ++i) {
        const uint64_t after = first_ms + interval_ms * i;
        if (after == 0) {
            deliver_locked(*device, bytes, size);
            continue;
        }
        Devices &devices = devices_locked();
        devices.later.push(Later{now + std::chrono::milliseconds(after), devices.order++, device,
                                 Bytes(bytes, bytes + size), nullptr});
        ++device->later_count;
        later = true;
    }
    if (later) {
        start_responder_locked();
        wake_responder_locked();
    }
}

// Devices gone away with an error: while there are none, a read of a device
// handle needs no look at its device.
std::atomic<unsigned> failing_devices{0};

// The device goes away as `rule` says, as the driver's hang-up: what it has
// sent is still read, then every read returns 0 (its end is closed, so poll
// shows the hang-up) or fails with the rule's error, and writes fail with EIO.
void go_away_locked(Device &device, const Rule *rule) {
    if (device.closed || device.gone) return;
    send_waiting_locked(device);
    device.waiting.clear();
    if (rule->error != 0) failing_devices.fetch_add(1, std::memory_order_release);
    device.gone = true;
    device.gone_error = rule->error;
    if (device.device_end >= 0) {
        clear_slot(device.device_end, kInternal);
        (void)next::close()(device.device_end);
        device.device_end = -1;
    }
    if (device.config->trace) {
        report("device " + std::to_string(device.number) + ": " +
               describe(Decision{Action::kGone, rule}));
    }
}

// The going away of `device`, now or as `rule` times it.
void schedule_gone_locked(const std::shared_ptr<Device> &device, const Rule *rule) {
    if (rule->delay_ms == 0) {
        go_away_locked(*device, rule);
        return;
    }
    Devices &devices = devices_locked();
    devices.later.push(Later{Clock::now() + std::chrono::milliseconds(rule->delay_ms),
                             devices.order++,
                             device,
                             {},
                             rule});
    start_responder_locked();
    wake_responder_locked();
}

// The answers `device` holds for its caller: unread at `handle`, one of its
// handles, waiting for room there, or not due yet.
size_t held_locked(Device &device, int handle) {
    const size_t others = device.waiting.size() + device.later_count;
    // Far from the bound, the count of sends says enough: no system call.
    if (device.sent.most_unread() + others < device.config->rules.held()) {
        return device.sent.most_unread() + others;
    }
    int bytes = 0;
    size_t unread = device.sent.unread(
            ioctl(handle, SIOCINQ, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0);
    return unread + others;
}

// Takes one message on `device`: checks it, lets the rules decide, and answers
// it. `copied` of its `size` bytes are at `bytes` (all of them unless it is
// oversized). `handle` is the caller's handle it came on, or -1 for one that
// reached the device's end past the emulator. Returns 0 with the decision in
// `*decided`, or the errno the write fails with: EIO once the device is gone,
// EINVAL for a malformed message (reported), ENOSPC when it would be answered
// and the device already holds its rules' held() answers.
int take_message_locked(const std::shared_ptr<Device> &device, int handle, const uint8_t *bytes,
                        size_t copied, size_t size, Decision *decided) {
    if (device->gone) return EIO;
    const Configuration &config = *device->config;
    auto name = [&device] { return "device " + std::to_string(device->number); };
    tarnel_frames::Frame frame;
    std::string error;
    bool valid = false;
    if (size <= TARNEL_WIRE_MAX_MESSAGE) {
        valid = tarnel_frames::decode_frame(bytes, copied, &frame, &error);
    } else if (copied >= sizeof(uint32_t)) {
        // Only the start of an oversized message was copied: the checks
        // refuse it by its size after reading no more than its cmd_type.
        (void)tarnel_frames::decode_frame(bytes, size, &frame, &error);
    } else {
        error = "message exceeds the limit of " + std::to_string(TARNEL_WIRE_MAX_MESSAGE);
    }
    if (!valid) {
        Bytes shown(bytes, bytes + std::min(copied, kMaxDumpedBytes));
        report(name() + ": malformed message of " + byte_count(size) +
                       " refused (EINVAL): " + error,
               &shown, size);
        return EINVAL;
    }
    const Event event =
            frame.cmd_type == TARNEL_WIRE_CMD_REGISTER ? Event::kRegister : Event::kRequest;
    Decision decision = config.rules.decide(event, frame.service->id, frame.command);
    if (config.trace) {
        Bytes shown(bytes, bytes + std::min(copied, kMaxDumpedBytes));
        report(name() + ": " + describe(frame) + "; " + byte_count(copied) +
                       "; answer: " + describe(decision),
               &shown, copied);
    }
    *decided = decision;
    if (decision.action == Action::kFail) return 0;
    const bool answers = decision.action == Action::kEcho || decision.action == Action::kReply;
    if (answers && handle >= 0 && held_locked(*device, handle) >= config.rules.held()) {
        if (config.trace)
            report(name() + ": " + std::to_string(config.rules.held()) + " answers held: ENOSPC");
        return ENOSPC;
    }
    const uint32_t sequence = ++device->sequence;
    if (decision.action == Action::kEcho) {
        uint8_t echo[TARNEL_WIRE_RESPONSE_SIZE];
        const size_t echo_size = tarnel_frames::encode_echo(frame, sequence, echo);
        answer_locked(device, echo, echo_size, decision.rule);
    } else if (decision.action == Action::kReply) {
        answer_locked(device, decision.rule->reply.data(), decision.rule->reply.size(),
                      decision.rule);
    } else if (decision.action == Action::kGone) {
        schedule_gone_locked(device, decision.rule);
    }
    return 0;
}

void close_device_locked(Device &device) {
    if (device.closed) return;
    device.closed = true;
    device.waiting.clear();
    if (device.gone_error != 0) failing_devices.fetch_sub(1, std::memory_order_release);
    if (device.device_end >= 0) {
        clear_slot(device.device_end, kInternal);
        (void)next::close()(device.device_end);
        device.device_end = -1;
    }
    // Handles closed past the emulator (stdio's fclose) leave their slots:
    // none may name a later device that takes this id.
    const int highest = std::min(highest_slot.load(std::memory_order_acquire), kTrackedHandles - 1);
    for (int fd = 0; fd <= highest; ++fd) {
        uint32_t slot = slot_of(fd);
        if (is_device_slot(slot) && slot_device(slot) == device.id) clear_slot(fd, slot);
    }
    Devices &devices = devices_locked();
    devices.free_ids.push_back(device.id);
    devices.by_id[device.id - 1].reset();  // last: `device` may go with it
}

// --- the responder ---------------------------------------------------------------

// Moves answers that have come due to their devices; returns the poll timeout.
int deliver_due_locked() {
    Devices &devices = devices_locked();
    const Clock::time_point now = Clock::now();
    while (!devices.later.empty() && devices.later.top().due <= now) {
        // priority_queue gives its top only as const: the copy is the price.
        Later later = devices.later.top();
        devices.later.pop();
        if (later.gone == nullptr) --later.device->later_count;
        if (later.gone != nullptr) {
            go_away_locked(*later.device, later.gone);
        } else {
            deliver_locked(*later.device, later.bytes.data(), later.bytes.size());
        }
    }
    if (devices.later.empty()) return kLongestPollMs;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(devices.later.top().due - now);
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, kLongestPollMs));
}

// Takes messages that reached a device's end past the emulator.
void take_strays_locked(const std::shared_ptr<Device> &device, Bytes *buffer) {
    while (!device->closed) {
        ssize_t size = next::recv()(device->device_end, buffer->data(), buffer->size(),
                                    MSG_DONTWAIT | MSG_TRUNC);
        if (size <= 0) return;
        const size_t full = static_cast<size_t>(size);
        Decision decision{};
        (void)take_message_locked(device, -1, buffer->data(), std::min(full, buffer->size()), full,
                                  &decision);
    }
}

// What the responder polls: its wake-up, and every open device's end (for
// stray messages, its hang-up, and room when answers wait).
void poll_set_locked(std::vector<pollfd> *polled,
                     std::vector<std::shared_ptr<Device>> *polled_devices) {
    polled->assign(1, pollfd{state.wake_fd, POLLIN, 0});
    polled_devices->assign(1, nullptr);
    for (const auto &device : devices_locked().by_id) {
        if (device == nullptr || device->closed || device->device_end < 0) continue;
        short events = POLLIN;
        if (!device->waiting.empty()) events |= POLLOUT;
        polled->push_back(pollfd{device->device_end, events, 0});
        polled_devices->push_back(device);
    }
}

// Takes what the poll found. A number that moved since the poll began is
// not looked at.
void take_polled_locked(const std::vector<pollfd> &polled,
                        const std::vector<std::shared_ptr<Device>> &polled_devices, Bytes *buffer) {
    if (polled[0].revents != 0 && polled[0].fd == state.wake_fd && wake_fd_ours_locked()) {
        uint64_t count;
        while (next::read()(state.wake_fd, &count, sizeof(count)) > 0) {
        }
    }
    for (size_t i = 1; i < polled.size(); ++i) {
        const std::shared_ptr<Device> &device = polled_devices[i];
        const short revents = polled[i].revents;
        if (device->closed || device->device_end < 0 || polled[i].fd != device->device_end) {
            continue;
        }
        if ((revents & POLLIN) != 0) take_strays_locked(device, buffer);
        if ((revents & POLLOUT) != 0) send_waiting_locked(*device);
        if ((revents & POLLNVAL) != 0) {
            // Closed past the emulator: the number is no longer its own.
            clear_slot(device->device_end, kInternal);
            device->device_end = -1;
        }
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !device->closed) {
            if (device->config->trace) {
                report("device " + std::to_string(device->number) + ": closed");
            }
            close_device_locked(*device);
        }
    }
}

// Devices the responder's poll set has room for before it grows: in the
// usual process it allocates nothing once it runs.
constexpr size_t kPollRoom = 64;

// Whether any device still needs the responder: one whose end is open.
bool any_device_open_locked() {
    if (state.devices == nullptr) return false;
    const auto &all = state.devices->by_id;
    return std::any_of(all.begin(), all.end(), [](const std::shared_ptr<Device> &device) {
        return device != nullptr && !device->closed && device->device_end >= 0;
    });
}

// With no device open the responder ends, so that a process that has
// closed its devices has no thread of the emulator's (unshare(CLONE_NEWUSER)
// needs a single thread). Answers still to come are of closed devices.
void forget_later_locked() {
    if (state.devices == nullptr) return;
    auto &later = state.devices->later;
    while (!later.empty()) later.pop();
}

void *responder(void *argument) {
    auto *lists = static_cast<ResponderLists *>(argument);
    std::vector<pollfd> &polled = lists->polled;
    std::vector<std::shared_ptr<Device>> &polled_devices = lists->polled_devices;
    Bytes &buffer = lists->buffer;
    for (;;) {
        int timeout = 0;
        {
            Locked locked;
            if (lists->stop) break;  // the thread that stopped it joins it
            timeout = deliver_due_locked();
            poll_set_locked(&polled, &polled_devices);
            if (polled.size() == 1) {
                // The last device closed: this thread ends of itself.
                forget_later_locked();
                state.responder_running = false;
                state.responder_lists = nullptr;
                pthread_detach(pthread_self());
                break;
            }
        }
        int ready = next::poll()(polled.data(), polled.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            report(std::string("responder: poll failed: ") + tarnel_text::error_text(errno));
            std::this_thread::sleep_for(kPollRetryDelay);
            continue;
        }
        if (ready > 0) {
            Locked locked;
            if (!lists->stop) take_polled_locked(polled, polled_devices, &buffer);
        }
        polled_devices.clear();
    }
    polled_devices.clear();
    delete lists;
    return nullptr;
}

// The responder runs while a device is open; in a forked child it starts
// again when the child's devices are made. 0, or the errno that an open
// that cannot start it fails with, as the driver's open fails for want of
// memory.
int start_responder_locked() {
    if (state.responder_running) return 0;
    if (state.wake_fd < 0) {
        state.wake_fd = make_wake_fd_locked();
        if (state.wake_fd < 0) return errno;
    }
    ResponderLists *lists = nullptr;
    try {
        lists = new ResponderLists;
        lists->polled.reserve(kPollRoom);
        lists->polled_devices.reserve(kPollRoom);
        lists->buffer.resize(TARNEL_WIRE_MAX_MESSAGE);
    } catch (const std::bad_alloc &) {
        delete lists;
        return ENOMEM;
    }
    // The responder takes no signal meant for the process: it inherits the
    // caller's mask, in which every signal is blocked here.
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, responder, lists);
    if (error != 0) {
        delete lists;
        report(std::string("cannot start the responder: ") + tarnel_text::error_text(error));
        return ENOMEM;
    }
    state.responder_lists = lists;
    state.responder_thread = thread;
    state.responder_running = true;
    return 0;
}

// After a close: with no device open (or, at exit, whatever is open),
// tells the responder to end and gives the thread to join once the lock is
// released.
bool stop_responder_locked(pthread_t *thread, bool at_exit = false) {
    if (!state.responder_running || (!at_exit && any_device_open_locked())) return false;
    forget_later_locked();
    state.responder_lists->stop = true;
    state.responder_lists = nullptr;
    state.responder_running = false;
    *thread = state.responder_thread;
    wake_responder_locked();
    return true;
}

// --- fork ------------------------------------------------------------------------

// A child starts from the handle table and the kernel alone. The parent's
// device state is left untouched in the child's copy of memory: another
// thread may have been changing it when the fork came, and no fork handler
// waits for that (one that took the emulator's lock before the fork would
// deadlock against a thread that holds a library's lock and waits for the
// emulator's, when that library's own fork handler runs after it).

// The fork handler allocates nothing and takes no lock a parent's thread may
// have held (an allocator's lock is one: a sanitizer's allocator, or a
// program's own, is not made ready for fork as glibc's is). It gives each
// inherited device its new socket pair at once, recorded here, and leaves
// the device state, which allocates, to the child's first need of it.
constexpr uint32_t kMostReborn = 1024;

// One inherited device: the parent's socket, as its handles show it, and
// the socket pair that takes its place in the child.
struct Reborn {
    dev_t parent_dev;
    ino_t parent_ino;
    int first_handle;  // the lowest number on it
    int device_end;    // the child's end; -1 when no pair could be made
    dev_t st_dev;      // the caller's end, as fstat shows it
    ino_t st_ino;
};

Reborn reborn[kMostReborn];

// Gives an inherited device a socket pair of the child's own, on the same
// handle numbers with the same flags: the child's writes are answered in the
// child, and no read of the child's takes an answer meant for the parent.
// Its handles' slots already name it by its place in `reborn`.
void remake_in_child(uint32_t id, int highest) {
    Reborn &device = reborn[id - 1];
    device.device_end = -1;
    int ends[2];
    struct stat st;
    bool made = interpose::device_socket_pair(ends) == 0;
    if (made) ends[1] = own_number(ends[1]);
    if (made && next::fstat()(ends[0], &st) != 0) {
        (void)next::close()(ends[0]);
        if (ends[1] >= 0) (void)next::close()(ends[1]);
        made = false;
    }
    const int status_flags = next::fcntl()(device.first_handle, F_GETFL);
    for (int fd = device.first_handle; fd <= highest; ++fd) {
        const uint32_t slot = slot_of(fd);
        if (!is_device_slot(slot) || slot_device(slot) != id) continue;
        if (!made) {
            clear_slot(fd, slot);
            continue;
        }
        int fd_flags = next::fcntl()(fd, F_GETFD);
        (void)next::dup3()(ends[0], fd, (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
    }
    if (!made) return;
    if (status_flags >= 0 && (status_flags & O_NONBLOCK) != 0) {
        (void)next::fcntl()(ends[0], F_SETFL, O_NONBLOCK);
    }
    (void)next::close()(ends[0]);
    device.device_end = ends[1];
    device.st_dev = st.st_dev;
    device.st_ino = st.st_ino;
}

// Runs once in each child: as its fork handler, or earlier from Locked.
void after_fork_in_child() {
    SignalsBlocked blocked;
    if (state.pid == getpid()) return;
    state.pid = getpid();
    forking = false;
    state.mutex = PTHREAD_MUTEX_INITIALIZER;
    // The only thread; the lock keeps out a thread that another library's
    // fork handler may have started. No state is made here, so no Locked.
    pthread_mutex_lock(&state.mutex);
    // The parent's, left as the fork found it.
    if (state.devices != nullptr) {
        state.devices->forsaken_lists = state.responder_lists;
        state.devices->forsaken_before = state.forsaken;
        state.forsaken = state.devices;
    }
    state.devices = nullptr;
    state.responder_lists = nullptr;
    state.responder_running = false;
    state.wake_fd = -1;
    // The parent's wake-ups are of the parent's devices, and its readers
    // are not here.
    for (uint32_t id = 0; id < kWakeIds; ++id) {
        wake_token[id].store(false, std::memory_order_relaxed);
        waiting_reads[id].store(0, std::memory_order_relaxed);
    }
    // Each handle's slot is made to name its device by the device's place
    // in `reborn`, which is its id in the child.
    uint32_t count = 0;
    const int highest = std::min(highest_slot.load(std::memory_order_acquire), kTrackedHandles - 1);
    for (int fd = 0; fd <= highest; ++fd) {
        const uint32_t slot = slot_of(fd);
        if (slot == kInternal) {
            // The parent's wake-up and device ends: the child has no use
            // for them, and must not answer on the parent's sockets.
            clear_slot(fd, slot);
            (void)next::close()(fd);
            continue;
        }
        if (!is_device_slot(slot)) continue;
        struct stat st;
        if (next::fstat()(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            clear_slot(fd, slot);
            continue;
        }
        uint32_t id = 1;
        while (id <= count &&
               (reborn[id - 1].parent_dev != st.st_dev || reborn[id - 1].parent_ino != st.st_ino)) {
            ++id;
        }
        if (id > count) {
            if (count == kMostReborn) {
                // Beyond what the handler has room for: left to the program
                // as the plain socket it is.
                clear_slot(fd, slot);
                continue;
            }
            reborn[count++] = Reborn{st.st_dev, st.st_ino, fd, -1, 0, 0};
        }
        (void)set_slot(fd, device_slot(id, slot_access(slot)));
    }
    for (uint32_t id = 1; id <= count; ++id) remake_in_child(id, highest);
    // Marked only now: the scan above closes the parent's internal numbers.
    for (uint32_t id = 1; id <= count; ++id) {
        if (reborn[id - 1].device_end >= 0) (void)set_slot(reborn[id - 1].device_end, kInternal);
    }
    state.reborn = count;
    pthread_mutex_unlock(&state.mutex);
    // The responder starts again when the child's devices are made.
}

// The state of the devices the fork handler made anew, in the order of
// their ids; rules are read again, as at an open.
void adopt_reborn_locked() {
    const uint32_t count = state.reborn;
    state.reborn = 0;
    Devices &devices = devices_locked();
    bool any = false;
    for (uint32_t id = 1; id <= count; ++id) {
        const Reborn &made = reborn[id - 1];
        if (made.device_end < 0) {
            devices.by_id.push_back(nullptr);
            devices.free_ids.push_back(id);
            continue;
        }
        auto device = std::make_shared<Device>();
        device->id = id;
        device->config = load_configuration();
        device->number = ++state.opened;
        device->device_end = made.device_end;
        device->st_dev = made.st_dev;
        device->st_ino = made.st_ino;
        devices.by_id.push_back(device);
        any = true;
    }
    // As after an open: the responder closes a device's end once the
    // child's last handle on it is closed.
    if (any) start_responder_locked();
}

// Whether `fd` is a handle on a device the fork handler made anew, before
// its state is made: from the handler's record, allocating nothing.
bool is_reborn_handle_locked(int fd) {
    const uint32_t slot = slot_of(fd);
    if (!is_device_slot(slot)) return false;
    const uint32_t id = slot_device(slot);
    struct stat st;
    if (id == 0 || id > state.reborn || reborn[id - 1].device_end < 0 ||
        next::fstat()(fd, &st) != 0 || st.st_dev != reborn[id - 1].st_dev ||
        st.st_ino != reborn[id - 1].st_ino) {
        clear_slot(fd, slot);
        return false;
    }
    return true;
}

// At exit the responder is joined, so that nothing of its thread is left
// for a leak checker to find; nothing is answered after main has returned.
__attribute__((destructor)) void stop_emulator() {
    if (state.pid != getpid()) return;  // a vfork child's, or a forked child's before its handler
    SignalsBlocked blocked;
    pthread_t thread{};
    bool stopped = false;
    {
        Locked locked(Locked::as_found);
        stopped = stop_responder_locked(&thread, true);
    }
    if (stopped) pthread_join(thread, nullptr);
}

// The devices a program exec'd with the emulator preloaded inherits: each
// handle is checked against what the exec recorded (a socket, the same
// inode), and its device's end kept, so that the device goes on in this
// program as a forked child's does (its state made at the first need of it).
void adopt_inherited(const char *text) {
    uint32_t count = 0;
    const char *at = text;
    while (*at != '\0') {
        long fields[4] = {-1, -1, -1, -1};
        for (long &field : fields) {
            char *end = nullptr;
            field = strtol(at, &end, 10);  // NOLINT(readability-magic-numbers): decimal
            if (end == at) break;
            at = *end == ':' ? end + 1 : end;
        }
        if (*at == ',') ++at;
        const int fd = static_cast<int>(fields[0]);
        const int device_end = static_cast<int>(fields[1]);
        struct stat handle_st;
        struct stat end_st;
        if (fields[3] < 0 || fd < 0 || fd >= kTrackedHandles || device_end < 0 ||
            device_end >= kTrackedHandles || next::fstat()(fd, &handle_st) != 0 ||
            !S_ISSOCK(handle_st.st_mode) || handle_st.st_ino != static_cast<ino_t>(fields[3]) ||
            next::fstat()(device_end, &end_st) != 0 || !S_ISSOCK(end_st.st_mode)) {
            if (fields[0] < 0) break;  // not the emulator's text
            continue;
        }
        uint32_t id = 1;
        while (id <= count && reborn[id - 1].device_end != device_end) ++id;
        if (id > count) {
            if (count == kMostReborn) continue;
            reborn[count++] = Reborn{0, 0, fd, device_end, handle_st.st_dev, handle_st.st_ino};
            (void)next::fcntl()(device_end, F_SETFD, FD_CLOEXEC);
            (void)set_slot(device_end, kInternal);
        }
        (void)set_slot(fd,
                       device_slot(id, static_cast<uint32_t>(fields[2]) & (kCanRead | kCanWrite)));
    }
    state.reborn = count;
}

__attribute__((constructor)) void start_emulator() {
    resolve_calls();
    state.pid = getpid();
    // The environment is the program's own from here on; the variable goes
    // so that a program it execs in turn never reads stale numbers.
    const char *inherited = getenv(kInheritedVariable);  // NOLINT(concurrency-mt-unsafe)
    if (inherited != nullptr) {
        adopt_inherited(inherited);
        unsetenv(kInheritedVariable);  // NOLINT(concurrency-mt-unsafe)
        // Made at once, with the responder: a program (dash) may leave the
        // handle to a vfork child, whose writes only this process can answer.
        if (state.reborn != 0) {
            SignalsBlocked blocked;
            Locked locked;
        }
    }
    pthread_atfork([] { forking = true; }, [] { forking = false; }, after_fork_in_child);
}

// Copies `size` bytes from a caller's buffer as the kernel would: false when
// any of them cannot be read.
bool copy_from_caller(void *to, const void *from, size_t size) {
    if (size == 0) return true;
    iovec local{to, size};
    iovec remote{const_cast<void *>(from), size};
    ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (copied >= 0) return static_cast<size_t>(copied) == size;
    if (errno != ENOSYS && errno != EPERM) return false;
    // A system that refuses the call (a sandbox): copy as a caller would.
    memcpy(to, from, size);
    return true;
}

// A caller's iovec array, checked as the kernel checks it.
bool copy_iovecs(const struct iovec *iov, int count, std::vector<iovec> *out) {
    if (count < 0 || count > IOV_MAX) {
        errno = EINVAL;
        return false;
    }
    out->resize(static_cast<size_t>(count));
    if (!copy_from_caller(out->data(), iov, out->size() * sizeof(iovec))) {
        errno = EFAULT;
        return false;
    }
    size_t total = 0;
    for (iovec &one : *out) {
        if (one.iov_len > static_cast<size_t>(SSIZE_MAX)) {
            errno = EINVAL;
            return false;
        }
        one.iov_len = std::min(one.iov_len, kMaxReadWrite - total);
        total += one.iov_len;
    }
    return true;
}

void sleep_ms(SignalsBlocked &blocked, uint32_t ms) {
    if (ms > 0) {
        blocked.unblocked([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    }
}

// The copy of the message being taken, under the lock: a write allocates
// nothing on its way to the answer.
uint8_t message_copy[TARNEL_WIRE_MAX_MESSAGE];

// The write of one message on a device handle, with signals blocked.
// Copies the first `size` bytes of `pieces` from the caller, as copy_from_caller.
bool copy_pieces_from_caller(uint8_t *to, const iovec *pieces, size_t count, size_t size) {
    for (size_t i = 0; i < count && size > 0; ++i) {
        const size_t part = std::min(size, pieces[i].iov_len);
        if (!copy_from_caller(to, pieces[i].iov_base, part)) return false;
        to += part;
        size -= part;
    }
    return true;
}

// One message of the caller's, in `count` pieces (one for a plain write).
ssize_t write_message(SignalsBlocked &blocked, int fd, const iovec *pieces, size_t count,
                      bool vector) {
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) size += pieces[i].iov_len;
    Decision decision{};
    int error = 0;
    bool passed_on = false;
    {
        Locked locked;
        std::shared_ptr<Device> device = lookup_locked(fd);
        if (device == nullptr) {
            passed_on = true;
        } else if ((slot_access(slot_of(fd)) & kCanWrite) == 0) {
            errno = EBADF;
            return -1;
        } else if (vector && size == 0) {
            // A vector of nothing writes nothing, as the kernel's writev
            // decides before the device sees it (a plain write of 0 bytes
            // reaches it, and is malformed).
            return 0;
        } else {
            // The device copies the message as the kernel does: a buffer it
            // cannot read fails the write; an oversized one is refused, with
            // what can be read of its start shown.
            size_t copied = size <= TARNEL_WIRE_MAX_MESSAGE ? size : kMaxDumpedBytes;
            if (!copy_pieces_from_caller(message_copy, pieces, count, copied)) {
                if (size <= TARNEL_WIRE_MAX_MESSAGE) {
                    errno = EFAULT;
                    return -1;
                }
                copied = 0;
            }
            error = take_message_locked(device, fd, message_copy, copied, size, &decision);
        }
    }
    if (passed_on) {
        return !vector ? next::write()(fd, pieces[0].iov_base, size)
                       : next::writev()(fd, pieces, static_cast<int>(count));
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (decision.action == Action::kFail) {
        sleep_ms(blocked, decision.rule->delay_ms);
        errno = decision.rule->error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// Whether a slot still names device `id`.
bool named_by_a_slot_locked(uint32_t id) {
    const int highest = std::min(highest_slot.load(std::memory_order_acquire), kTrackedHandles - 1);
    for (int fd = 0; fd <= highest; ++fd) {
        const uint32_t slot = slot_of(fd);
        if (is_device_slot(slot) && slot_device(slot) == id) return true;
    }
    return false;
}

// A handle of `device` was closed: as the driver's flush, the close wakes a
// read waiting on another of its handles with 0, or leaves a wake-up that
// the next read returns as 0 (a message of no bytes). When that was its last
// handle the device ends now, not at the responder's next look, and with
// the last device the responder: then the thread to join, once the lock is
// released, is in `*thread`.
bool handle_closed_locked(const std::shared_ptr<Device> &device, pthread_t *thread) {
    if (device->closed) return false;
    if (device->device_end >= 0) {
        static const uint8_t nothing = 0;
        auto wake = [&device] {
            return next::send()(device->device_end, &nothing, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
        };
        ssize_t sent = 0;
        const uint32_t id = device->id;
        if (id >= kWakeIds) {
            sent = wake();
        } else if (waiting_reads[id].load() > 0) {
            for (int readers = waiting_reads[id].load(); readers > 0 && sent >= 0; --readers) {
                sent = wake();
            }
        } else {
            wake_token[id].store(true);
            // A read that began meanwhile may not have seen the token.
            if (waiting_reads[id].load() > 0 && wake_token[id].exchange(false)) sent = wake();
        }
        const bool refused = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        pollfd end{device->device_end, 0, 0};
        if (refused || (next::poll()(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0)) {
            close_device_locked(*device);
        }
    } else if (!named_by_a_slot_locked(device->id)) {
        close_device_locked(*device);  // gone away, and no handle of it is left
    }
    return stop_responder_locked(thread);
}

// Runs `call`, which closes `fd` (a close, or a dup onto it), and wakes the
// device it was a handle of; its result with its errno.
template <typename F>
int closing_handle(int fd, F call) {
    SignalsBlocked blocked;
    pthread_t thread{};
    bool stopped = false;
    int result = 0;
    int error = 0;
    {
        Locked locked;
        std::shared_ptr<Device> device = lookup_locked(fd);
        const int saved = errno;
        result = call();
        error = result < 0 ? errno : saved;
        if (result >= 0 && device != nullptr) stopped = handle_closed_locked(device, &thread);
    }
    if (stopped) pthread_join(thread, nullptr);
    errno = error;
    return result;
}

}  // namespace

// Whether an exec with this environment preloads the emulator in the new
// program.
bool preloads_emulator(char *const envp[]) {
    static const char kPreload[] = "LD_PRELOAD=";
    for (char *const *entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, kPreload, sizeof(kPreload) - 1) == 0) {
            return strstr(*entry, "libtarnel-emulator") != nullptr;
        }
    }
    return false;
}

char *const *prepare_exec(char *const envp[], ExecKeeping *keeping) {
    if (envp == nullptr || shares_parent_memory() ||
        highest_slot.load(std::memory_order_acquire) < 0 || !preloads_emulator(envp)) {
        return envp;
    }
    std::string &inherited = keeping->inherited;
    inherited = std::string(kInheritedVariable) + "=";
    const size_t empty = inherited.size();
    {
        SignalsBlocked blocked;
        Locked locked;
        const int highest =
                std::min(highest_slot.load(std::memory_order_acquire), kTrackedHandles - 1);
        for (int fd = 0; fd <= highest; ++fd) {
            const uint32_t slot = slot_of(fd);
            if (!is_device_slot(slot)) continue;
            const int fd_flags = next::fcntl()(fd, F_GETFD);
            if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) continue;
            std::shared_ptr<Device> device = lookup_locked(fd);
            if (device == nullptr || device->device_end < 0) continue;
            if (inherited.size() > empty) inherited += ",";
            inherited += std::to_string(fd) + ":" + std::to_string(device->device_end) + ":" +
                         std::to_string(slot_access(slot)) + ":" + std::to_string(device->st_ino);
            std::vector<int> &ends = keeping->ends;
            if (std::find(ends.begin(), ends.end(), device->device_end) == ends.end() &&
                next::fcntl()(device->device_end, F_SETFD, 0) == 0) {
                ends.push_back(device->device_end);
            }
        }
    }
    if (keeping->ends.empty()) return envp;
    for (char *const *entry = envp; *entry != nullptr; ++entry) {
        if (strncmp(*entry, inherited.c_str(), empty) != 0) keeping->environment.push_back(*entry);
    }
    keeping->environment.push_back(inherited.data());
    keeping->environment.push_back(nullptr);
    return keeping->environment.data();
}

void after_exec(const ExecKeeping &keeping) {
    const int error = errno;
    for (int end : keeping.ends) (void)next::fcntl()(end, F_SETFD, FD_CLOEXEC);
    errno = error;
}

int close_handle(int fd) {
    return closing_handle(fd, [fd] {
        const uint32_t slot = slot_of(fd);
        if (slot != 0) clear_slot(fd, slot);
        return next::close()(fd);
    });
}

int dup_onto_handle(int fd, int copy, int flags, bool with_flags) {
    return closing_handle(copy, [=] {
        return with_flags ? next::dup3()(fd, copy, flags) : next::dup2()(fd, copy);
    });
}

bool shares_parent_memory() {
    const pid_t pid = __atomic_load_n(&state.pid, __ATOMIC_RELAXED);
    return !forking && pid != 0 && pid != getpid();
}

// Lexically, as the kernel walks it: repeated slashes and "." name the
// same file ("//dev/./tarnel"); ".." and symbolic links are not followed.
bool is_device_path(const char *path) {
    if (path == nullptr || path[0] != '/') return false;
    static const char *const kParts[] = {"dev", "tarnel"};
    size_t part = 0;
    const char *at = path;
    for (;;) {
        while (*at == '/') ++at;
        // A slash after the last part would ask for a directory.
        if (*at == '\0') return part == 2 && at[-1] != '/';
        const char *end = at;
        while (*end != '\0' && *end != '/') ++end;
        const size_t size = static_cast<size_t>(end - at);
        if (size == 1 && *at == '.') {
            at = end;
            continue;
        }
        if (part == 2 || strlen(kParts[part]) != size || memcmp(at, kParts[part], size) != 0) {
            return false;
        }
        ++part;
        at = end;
    }
}

int open_device(int flags) {
    if ((flags & O_DIRECTORY) != 0) {
        errno = ENOTDIR;
        return -1;
    }
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    SignalsBlocked blocked;
    std::shared_ptr<const Configuration> shared_config = load_configuration();
    const Configuration &config = *shared_config;
    if (!config.error.empty()) {
        report(config.error);
        report("/dev/tarnel refuses to open (EINVAL) until the rules file is fixed");
        errno = EINVAL;
        return -1;
    }
    Decision decision = config.rules.decide(Event::kOpen, 0, 0);
    if (decision.action == Action::kFail) {
        sleep_ms(blocked, decision.rule->delay_ms);
        if (config.trace) report("open: " + describe(decision));
        errno = decision.rule->error;
        return -1;
    }

    int ends[2];
    if (interpose::device_socket_pair(ends) != 0) return -1;
    ends[1] = own_number(ends[1]);
    const int handle = ends[0];
    // The caller's end keeps the open's flags; the device's end never leaks.
    if ((flags & O_CLOEXEC) == 0) next::fcntl()(handle, F_SETFD, 0);
    if ((flags & O_NONBLOCK) != 0) next::fcntl()(handle, F_SETFL, O_NONBLOCK);
    struct stat st;
    if (handle >= kTrackedHandles || next::fstat()(handle, &st) != 0) {
        int error = handle >= kTrackedHandles ? EMFILE : errno;
        next::close()(ends[0]);
        next::close()(ends[1]);
        errno = error;
        return -1;
    }
    // As the kernel reads an open's access mode: 3 gives neither, and an
    // O_PATH handle neither reads nor writes.
    const uint32_t access =
            (flags & O_PATH) != 0 ? 0 : static_cast<uint32_t>((flags + 1) & O_ACCMODE);

    std::shared_ptr<Device> device;
    {
        Locked locked;
        const int error = start_responder_locked();
        if (error != 0) {
            next::close()(ends[0]);
            next::close()(ends[1]);
            errno = error;
            return -1;
        }
        Devices &devices = devices_locked();
        device = std::make_shared<Device>();
        if (devices.free_ids.empty()) {
            devices.by_id.push_back(device);
            device->id = static_cast<uint32_t>(devices.by_id.size());
        } else {
            device->id = devices.free_ids.back();
            devices.free_ids.pop_back();
            devices.by_id[device->id - 1] = device;
        }
        if (device->id < kWakeIds) wake_token[device->id].store(false);
        device->config = shared_config;
        device->device_end = ends[1];
        device->st_dev = st.st_dev;
        device->st_ino = st.st_ino;
        device->number = ++state.opened;
        set_slot(ends[1], kInternal);
        set_slot(handle, device_slot(device->id, access));
        wake_responder_locked();  // the responder watches the new device
        if (decision.action == Action::kReply) {
            answer_locked(device, decision.rule->reply.data(), decision.rule->reply.size(),
                          decision.rule);
        } else if (decision.action == Action::kGone) {
            schedule_gone_locked(device, decision.rule);
        }
    }
    if (config.trace) {
        std::string text = "device " + std::to_string(device->number) + ": opened as fd " +
                           std::to_string(handle);
        if (decision.rule != nullptr) text += "; at the open: " + describe(decision);
        report(text);
    }
    return handle;
}

bool is_device_handle(int fd) {
    SignalsBlocked blocked;
    // As the library's own fork handler asks, in a child of threads that
    // may have held an allocator's lock.
    Locked locked(Locked::as_found);
    if (state.reborn != 0) return is_reborn_handle_locked(fd);
    return lookup_locked(fd) != nullptr;
}

ssize_t write_device(int fd, const void *data, size_t size) {
    SignalsBlocked blocked;
    iovec whole{const_cast<void *>(data), size};
    return write_message(blocked, fd, &whole, 1, false);
}

// A vector is one message per writev, as a plain write is.
ssize_t writev_device(int fd, const struct iovec *iov, int count) {
    SignalsBlocked blocked;
    if (!is_device_handle(fd)) return next::writev()(fd, iov, count);
    std::vector<iovec> buffers;
    if (!copy_iovecs(iov, count, &buffers)) return -1;
    return write_message(blocked, fd, buffers.data(), buffers.size(), true);
}

namespace {

// A read of the device's answers: a close's wake-up left for it first, as
// on the driver, and counted as waiting while it is in the kernel's read.
template <typename F>
ssize_t take_answer(int fd, F read_call) {
    const uint32_t id = slot_device(slot_of(fd));
    if (id >= kWakeIds) return read_call();
    if (wake_token[id].load() && wake_token[id].exchange(false)) return 0;
    waiting_reads[id].fetch_add(1);
    if (wake_token[id].exchange(false)) {
        waiting_reads[id].fetch_sub(1);
        return 0;
    }
    const ssize_t result = read_call();
    const int error = errno;
    waiting_reads[id].fetch_sub(1);
    errno = error;
    return result;
}

}  // namespace

ssize_t read_device(int fd, void *buffer, size_t count) {
    int checked = check_read(fd, count);
    if (checked <= 0) return checked;
    return take_answer(fd, [=] { return next::read()(fd, buffer, count); });
}

// And one response per readv, spread over its buffers: the socket's own
// readv takes one message.
ssize_t readv_device(int fd, const struct iovec *iov, int count) {
    std::vector<iovec> buffers;
    {
        SignalsBlocked blocked;
        if (!is_device_handle(fd)) return next::readv()(fd, iov, count);
        if (!copy_iovecs(iov, count, &buffers)) return -1;
    }
    size_t total = 0;
    for (const iovec &one : buffers) total += one.iov_len;
    int checked = check_read(fd, total);
    if (checked <= 0) return checked;
    return take_answer(fd, [&buffers, fd] {
        return next::readv()(fd, buffers.data(), static_cast<int>(buffers.size()));
    });
}

int check_read(int fd, size_t count) {
    const uint32_t slot = slot_of(fd);
    // A handle that may read, for a read that takes a response: nothing to
    // check, and nothing that a number given out again could get wrong.
    if ((slot_access(slot) & kCanRead) != 0 && count > 0 &&
        failing_devices.load(std::memory_order_acquire) == 0) {
        return 1;
    }
    int gone_error = 0;
    {
        SignalsBlocked blocked;
        Locked locked;
        std::shared_ptr<Device> device = lookup_locked(fd);
        if (device == nullptr) return 1;
        gone_error = device->gone_error;
    }
    if ((slot_access(slot) & kCanRead) == 0) {
        errno = EBADF;
        return -1;
    }
    if (gone_error != 0) {
        errno = gone_error;
        return -1;
    }
    return count > 0 ? 1 : 0;  // a read of nothing takes nothing
}

void describe_handle(int fd, struct stat *st) {
    if (!is_device_handle(fd)) return;
    st->st_mode = kDeviceMode;
    st->st_rdev = makedev(kMiscMajor, 0);
    st->st_size = 0;
    st->st_blocks = 0;
}

void describe_handle(int fd, struct statx *stx) {
    if (!is_device_handle(fd)) return;
    stx->stx_mode = kDeviceMode;
    stx->stx_rdev_major = kMiscMajor;
    stx->stx_rdev_minor = 0;
    stx->stx_size = 0;
    stx->stx_blocks = 0;
}

// Device, times and block size are those of the directory that holds the
// node; the inode number is one of its own, so that no other file seems to be
// the same one.
void describe_node(struct stat *st) {
    struct stat dir;
    if (next::fstatat()(AT_FDCWD, "/dev", &dir, 0) != 0) memset(&dir, 0, sizeof(dir));
    memset(st, 0, sizeof(*st));
    st->st_dev = dir.st_dev;
    st->st_ino = kNodeInode;
    st->st_mode = kDeviceMode;
    st->st_nlink = 1;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_rdev = makedev(kMiscMajor, 0);
    st->st_blksize = dir.st_blksize;
    st->st_atim = dir.st_atim;
    st->st_mtim = dir.st_mtim;
    st->st_ctim = dir.st_ctim;
}

void describe_node(struct statx *stx) {
    struct stat st;
    describe_node(&st);
    memset(stx, 0, sizeof(*stx));
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    stx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    stx->stx_uid = st.st_uid;
    stx->stx_gid = st.st_gid;
    stx->stx_mode = static_cast<uint16_t>(st.st_mode);
    stx->stx_ino = st.st_ino;
    stx->stx_rdev_major = kMiscMajor;
    stx->stx_dev_major = major(st.st_dev);
    stx->stx_dev_minor = minor(st.st_dev);
    const struct timespec *times[] = {&st.st_atim, &st.st_mtim, &st.st_ctim};
    struct statx_timestamp *stamps[] = {&stx->stx_atime, &stx->stx_mtime, &stx->stx_ctime};
    for (size_t i = 0; i < 3; ++i) {
        stamps[i]->tv_sec = times[i]->tv_sec;
        stamps[i]->tv_nsec = static_cast<uint32_t>(times[i]->tv_nsec);
    }
}

int free_number(int fd) {
    SignalsBlocked blocked;
    Locked locked;
    if (slot_of(fd) != kInternal) return 0;
    int moved = next::fcntl()(fd, F_DUPFD_CLOEXEC, 0);
    if (moved < 0) return -1;
    if (!set_slot(moved, kInternal)) {
        (void)next::close()(moved);
        errno = EMFILE;
        return -1;
    }
    if (state.wake_fd == fd) state.wake_fd = moved;
    if (state.devices != nullptr) {
        for (const auto &device : state.devices->by_id) {
            if (device != nullptr && device->device_end == fd) device->device_end = moved;
        }
    }
    clear_slot(fd, kInternal);
    wake_responder_locked();
    // The old number stays open until the program's own call replaces it.
    return 0;
}

int close_range_keeping_own(unsigned first, unsigned last, int flags) {
    auto close_range_next = [flags](unsigned from, unsigned to) {
        auto call = next::close_range();
        if (call != nullptr) return call(from, to, flags);
        return static_cast<int>(syscall(SYS_close_range, from, to, flags));
    };
    if (first > last || (flags & CLOSE_RANGE_CLOEXEC) != 0 || shares_parent_memory()) {
        return close_range_next(first, last);
    }
    const int highest = std::min(highest_slot.load(std::memory_order_acquire), kTrackedHandles - 1);
    unsigned from = first;
    for (unsigned fd = first; fd <= last && fd <= static_cast<unsigned>(std::max(highest, 0));
         ++fd) {
        const uint32_t slot = slot_of(static_cast<int>(fd));
        if (slot == kInternal) {
            if (fd > from && close_range_next(from, fd - 1) != 0) return -1;
            from = fd + 1;
        } else if (slot != 0) {
            clear_slot(static_cast<int>(fd), slot);
        }
    }
    if (from > last) return 0;
    return close_range_next(from, last);
}

}  // namespace tarnel_emulator

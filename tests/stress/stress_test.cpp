// SPDX-License-Identifier: Apache-2.0
// Stress: caller threads register and send requests of every size, the largest
// and oversize ones included, while one thread opens and closes the connection
// over and over, the fake device answers all the time and faults are injected
// at random. Afterwards every message, every call's result, every response and
// every log line is accounted for, and the process is back where it started.
//
// It runs for TARNEL_STRESS_SECONDS seconds (default 3), longer on a slow
// machine until it has done each thing it is for; TARNEL_STRESS_SEED repeats
// the random choices of an earlier run (thread timing still differs).
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_device.h"
#include "stress/watchdog.h"
#include "tarnel.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCallers = 4;
constexpr uint32_t kMaxPayload = TARNEL_MAX_PAYLOAD_SIZE;
// Registrations carry the caller's sequence number in 28 bits.
constexpr uint32_t kSequenceLimit = 1u << 28;
constexpr uint32_t kCallerTag = 0xc0de0000;
constexpr uint32_t kResponseMagic = 0x70534552;  // "RESp"
constexpr size_t kMessageHeader = 88;            // cmd_type, name, words, command, size
constexpr size_t kRegistrationSize = 76;
constexpr int32_t kHandleSentinel = 0x5eed;
// How much longer than asked a slow run (valgrind, a loaded host) may go on
// until it has done at least once each thing it is for.
constexpr auto kCoverageGrace = std::chrono::seconds(60);

double stress_seconds() {
    const char *text = getenv("TARNEL_STRESS_SECONDS");
    double seconds = text != nullptr ? atof(text) : 0;
    return seconds > 0 ? seconds : 3;
}

uint64_t stress_seed() {
    const char *text = getenv("TARNEL_STRESS_SEED");
    if (text != nullptr && *text != '\0') return strtoull(text, nullptr, 0);
    return std::random_device{}();
}

uint32_t fnv1a(const void *data, size_t size, uint32_t hash = 2166136261u) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

template <typename T>
uint32_t fnv1a_value(const T &value, uint32_t hash) {
    return fnv1a(&value, sizeof(value), hash);
}

uint32_t load32(const uint8_t *p) {
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

// What a request carries about itself: a checksum of its service, command
// and payload.
uint32_t request_checksum(int32_t service, uint32_t command, uint32_t size,
                          const uint8_t *payload) {
    uint32_t hash = fnv1a_value(service, 2166136261u);
    hash = fnv1a_value(command, hash);
    hash = fnv1a_value(size, hash);
    return fnv1a(payload, size, hash);
}

uint8_t registration_check(uint32_t reg_word, int32_t service) {
    return static_cast<uint8_t>(fnv1a_value(reg_word, 2166136261u) ^
                                static_cast<uint32_t>(service));
}

// The device's services, the tests' own list: ids 0 to kServiceCount - 1.
constexpr int32_t kServiceCount = static_cast<int32_t>(std::size(wire::kServices));

const char *service_name(int32_t service) {
    return wire::kServices[service].name;
}

// --- responses ------------------------------------------------------------------
// Each response names its connection (the device's index) and its number on
// that connection, and carries a pattern that depends on both.
struct ResponseHeader {
    uint32_t magic;
    uint32_t device;
    uint64_t seq;
    uint32_t size;  // as sent; a read keeps at most TARNEL_RESPONSE_BUF_SIZE of it
    uint32_t check;
};
static_assert(sizeof(ResponseHeader) == 24, "response header is 24 bytes");

uint32_t header_check(uint32_t device, uint64_t seq, uint32_t size) {
    return fnv1a_value(size, fnv1a_value(seq, fnv1a_value(device, 2166136261u)));
}

uint8_t response_byte(uint32_t device, uint64_t seq, size_t i) {
    return static_cast<uint8_t>(seq * 131 + i * 7 + device);
}

fake::Bytes make_response(size_t device, uint64_t seq) {
    uint32_t hash = header_check(static_cast<uint32_t>(device), seq, 0);
    // Mostly within the buffer; one in twenty longer, which a read cuts.
    size_t size = hash % 20 == 0 ? TARNEL_RESPONSE_BUF_SIZE + 1 + hash % 300
                                 : sizeof(ResponseHeader) + hash % (TARNEL_RESPONSE_BUF_SIZE + 1 -
                                                                    sizeof(ResponseHeader));
    ResponseHeader header{kResponseMagic, static_cast<uint32_t>(device), seq,
                          static_cast<uint32_t>(size), 0};
    header.check = header_check(header.device, seq, header.size);
    fake::Bytes response(size);
    memcpy(response.data(), &header, sizeof(header));
    for (size_t i = sizeof(header); i < size; ++i) {
        response[i] = response_byte(header.device, seq, i);
    }
    return response;
}

// --- what went wrong ------------------------------------------------------------
// Findings from every thread: counted by kind, with the first few described.
class Findings {
  public:
    void add(const std::string &kind, const std::string &detail) {
        std::lock_guard<std::mutex> guard(mutex_);
        Kind &k = kinds_[kind];
        if (k.count++ < 5) k.details.push_back(detail);
    }

    void report() {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto &[kind, k] : kinds_) {
            std::string details;
            for (const std::string &d : k.details) details += "\n    " + d;
            ADD_FAILURE() << kind << ": " << k.count << " times, e.g." << details;
        }
    }

  private:
    struct Kind {
        size_t count = 0;
        std::vector<std::string> details;
    };
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

std::string lines_text(const std::vector<fake::LogLine> &log) {
    std::string text = "[";
    for (const fake::LogLine &l : log) {
        text += (text.size() > 1 ? ", \"" : "\"") + std::to_string(l.priority) + " " + l.tag + " " +
                l.text + "\"";
    }
    return text + "]";
}

// Whether the lines are exactly these, each at error priority under "tarnel".
bool lines_are(const std::vector<fake::LogLine> &log, const std::vector<std::string> &texts) {
    if (log.size() != texts.size()) return false;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].priority != 6 || log[i].tag != "tarnel" || log[i].text != texts[i]) {
            return false;
        }
    }
    return true;
}

// The lines of a call refused for a service the device does not have.
std::vector<std::string> invalid_service_lines(const char *call, int32_t service) {
    return {"tarnel_get_name: Invalid service " + std::to_string(service),
            std::string(call) + ": Could not get service name"};
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%x", value);
    return text;
}

// --- the run --------------------------------------------------------------------

// What one test thread is doing, for the watchdog.
struct Activity {
    std::atomic<const char *> doing{"starting"};
    std::atomic<int64_t> since{0};

    void set(const char *what) {
        doing = what;
        since = Clock::now().time_since_epoch().count();
    }
};

struct Caller {
    int id = 0;
    std::mt19937_64 random;
    Activity activity;
    // By sequence number: calls that returned 0 (the caller's), and messages
    // that reached the device (the responder's).
    std::vector<bool> succeeded;
    std::vector<bool> arrived;

    size_t registrations = 0, requests = 0;
    size_t ok = 0, short_writes = 0, write_failures = 0;
    size_t not_initialized = 0, oversize = 0, invalid_service = 0, null_request = 0;
    size_t largest = 0;  // requests of exactly the largest payload that were sent
};

// One connection, by the index of its device.
struct ConnectionRecord {
    bool opened = false;             // tarnel_init returned 0 for it
    Clock::time_point end_called{};  // just before its tarnel_deinit
    size_t delivered = 0;            // handler calls with its responses
    uint64_t last_seq = 0;           // of the latest of them
    uint64_t handler_thread = 0;     // fake::thread_number() of those calls
};

struct Cycler {
    Activity activity;
    size_t inits = 0, opened = 0, open_failures = 0, start_failures = 0;
    size_t deinits = 0, close_failures = 0;
    size_t second_inits = 0, null_callbacks = 0, extra_deinits = 0;
};

struct StressRun {
    uint64_t seed = 0;
    std::atomic<bool> stop{false};
    std::array<Caller, kCallers> callers;
    Cycler cycler;
    Findings findings;

    // The only connection whose responses may reach the handler now: set
    // before tarnel_init and cleared after tarnel_deinit has returned, so it
    // covers every moment at which the library may call the handler for it.
    std::atomic<int64_t> allowed{-1};

    std::mutex connections_mutex;
    std::vector<ConnectionRecord> connections;

    std::atomic<int> in_handler{0};
    std::atomic<uint64_t> handler_calls{0};
    std::atomic<uint64_t> progress{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> message_bytes{0};
    std::atomic<uint64_t> log_lines{0};  // checked against the calls and faults
    std::atomic<bool> sent_largest{false};
    std::atomic<bool> refused_oversize{false};

    ConnectionRecord &connection(size_t index) {  // with connections_mutex held
        if (connections.size() <= index) connections.resize(index + 1);
        return connections[index];
    }
};

std::atomic<StressRun *> the_run{nullptr};

StressRun &current_run() {
    StressRun *run = the_run.load();
    if (run == nullptr) {
        fprintf(stderr, "stress: the library called into the test outside the run\n");
        abort();
    }
    return *run;
}

void count_lines(StressRun &run, const fake::ThreadEvents &events) {
    run.log_lines.fetch_add(events.log.size(), std::memory_order_relaxed);
}

// A device call (made with the library's lock held) during a handler call.
void on_device_call() {
    StressRun &run = current_run();
    if (run.in_handler.load() != 0) {
        run.findings.add("a handler call overlaps an exported call",
                         "open, write or close of the device during a handler call");
    }
}

void handler(void *response) {
    StressRun &run = current_run();
    if (run.in_handler.fetch_add(1) != 0) {
        run.findings.add("handler calls overlap", "two handler calls at once");
    }
    if (fake::device_calls_in_progress() != 0) {
        run.findings.add("a handler call overlaps an exported call",
                         "a handler call began during a device call");
    }
    const auto *bytes = static_cast<const uint8_t *>(response);
    ResponseHeader h;
    memcpy(&h, bytes, sizeof(h));
    bool intact = h.magic == kResponseMagic && h.check == header_check(h.device, h.seq, h.size);
    size_t kept = std::min<size_t>(h.size, TARNEL_RESPONSE_BUF_SIZE);
    for (size_t i = sizeof(h); intact && i < kept; ++i) {
        intact = bytes[i] == response_byte(h.device, h.seq, i);
    }
    if (!intact) {
        run.findings.add("corrupt response",
                         "device " + std::to_string(h.device) + " seq " + std::to_string(h.seq));
    } else {
        int64_t allowed = run.allowed.load();
        if (static_cast<int64_t>(h.device) != allowed) {
            run.findings.add("a response reached the handler of another connection",
                             "response " + std::to_string(h.seq) + " of connection " +
                                     std::to_string(h.device) + " while connection " +
                                     std::to_string(allowed) + " may be served");
        }
        std::lock_guard<std::mutex> guard(run.connections_mutex);
        ConnectionRecord &c = run.connection(h.device);
        if (c.delivered > 0 && h.seq <= c.last_seq) {
            run.findings.add("a response was handed over twice or out of order",
                             "connection " + std::to_string(h.device) + ": " +
                                     std::to_string(h.seq) + " after " +
                                     std::to_string(c.last_seq));
        }
        uint64_t thread = fake::thread_number();
        if (c.delivered > 0 && c.handler_thread != thread) {
            run.findings.add("handler calls of one connection on two threads",
                             "connection " + std::to_string(h.device));
        }
        c.handler_thread = thread;
        c.last_seq = h.seq;
        ++c.delivered;
    }
    // Now and then a slow handler, which keeps callers waiting on the lock.
    if (h.seq % 64 == 0) {
        auto until = Clock::now() + 20us;
        while (Clock::now() < until) {
        }
    }
    if (fake::device_calls_in_progress() != 0) {
        run.findings.add("a handler call overlaps an exported call",
                         "a device call during a handler call");
    }
    run.handler_calls.fetch_add(1, std::memory_order_relaxed);
    run.progress.fetch_add(1, std::memory_order_relaxed);
    run.in_handler.fetch_sub(1);
}

// --- the device's side: every message is checked as it arrives --------------------

void mark_arrived(StressRun &run, uint32_t caller, uint32_t seq, const std::string &what) {
    std::vector<bool> &arrived = run.callers[caller].arrived;
    if (arrived.size() <= seq) arrived.resize(seq + 1);
    if (arrived[seq]) run.findings.add("a message reached the device twice", what);
    arrived[seq] = true;
}

// The service of a record's name field; -1 when it names none. A
// registration's field is zero behind the name.
int32_t name_service(const uint8_t *name, bool zero_filled) {
    for (const wire::Service &known : wire::kServices) {
        const int32_t service = known.id;
        const size_t length = strlen(known.name) + 1;  // with its NUL
        if (memcmp(name, known.name, length) != 0) continue;
        if (zero_filled) {
            for (size_t i = length; i < 64; ++i) {
                if (name[i] != 0) return -1;
            }
        }
        return service;
    }
    return -1;
}

void on_message(StressRun &run, size_t device, const uint8_t *message, size_t size) {
    run.messages.fetch_add(1, std::memory_order_relaxed);
    run.message_bytes.fetch_add(size, std::memory_order_relaxed);
    run.progress.fetch_add(1, std::memory_order_relaxed);
    std::string where = "device " + std::to_string(device) + ", " + std::to_string(size) + " bytes";
    uint32_t cmd_type = size >= 4 ? load32(message) : 0;
    if (cmd_type == 1 && size == kRegistrationSize) {
        int32_t service = name_service(message + 4, true);
        uint32_t reg_word = load32(message + 68);
        uint32_t caller = reg_word >> 28;
        uint32_t seq = reg_word & (kSequenceLimit - 1);
        if (service < 0 || caller >= kCallers ||
            message[72] != registration_check(reg_word, service)) {
            run.findings.add("a damaged registration reached the device", where);
            return;
        }
        mark_arrived(run, caller, seq, "registration " + std::to_string(seq) + ", " + where);
        return;
    }
    if (cmd_type == 2 && size >= kMessageHeader) {
        int32_t service = name_service(message + 4, false);
        uint32_t word0 = load32(message + 68), seq = load32(message + 72);
        uint32_t checksum = load32(message + 76), command = load32(message + 80);
        uint32_t payload_size = load32(message + 84);
        uint32_t caller = word0 - kCallerTag;
        if (service < 0 || caller >= kCallers || payload_size != size - kMessageHeader ||
            checksum != request_checksum(service, command, payload_size, message + 88)) {
            run.findings.add("a damaged request reached the device",
                             where + ", payload_size field " + std::to_string(payload_size));
            return;
        }
        mark_arrived(run, caller, seq, "request " + std::to_string(seq) + ", " + where);
        return;
    }
    run.findings.add("a message of no kind reached the device",
                     where + ", cmd_type " + std::to_string(cmd_type));
}

// --- the callers ------------------------------------------------------------------

int32_t pick_service(std::mt19937_64 &random) {
    static const int32_t kInvalid[] = {kServiceCount, -1, kServiceCount + 5, INT32_MIN, INT32_MAX};
    uint64_t r = random() % 100;
    if (r < 96) return static_cast<int32_t>(r % kServiceCount);
    return kInvalid[random() % 5];
}

uint32_t pick_payload_size(std::mt19937_64 &random) {
    uint64_t r = random() % 1000;
    auto between = [&](uint64_t low, uint64_t high) {
        return static_cast<uint32_t>(low + random() % (high - low + 1));
    };
    if (r < 500) return between(0, 64);
    if (r < 750) return between(65, 532);
    if (r < 880) return between(533, 8192);
    if (r < 920) return between(8193, kMaxPayload - 1);
    if (r < 950) return kMaxPayload;
    if (r < 960) return kMaxPayload + 1;
    if (r < 970) return 0xffffffffu;
    if (r < 975) return 0x80000000u;
    if (r < 985) return between(kMaxPayload + 2, 10 * kMaxPayload);
    return 0;
}

void fill(uint8_t *bytes, size_t size, std::mt19937_64 &random) {
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = random();
        memcpy(bytes + i, &word, std::min<size_t>(8, size - i));
    }
}

// Faults of the kinds a caller's call can meet; anything else is a finding.
struct WriteFaults {
    std::optional<int> failure;  // the errno of a failed write
    bool short_write = false;
    bool other = false;
};

WriteFaults write_faults(const fake::ThreadEvents &events) {
    WriteFaults faults;
    for (const fake::InjectedFault &f : events.faults) {
        if (f.kind == fake::Fault::write_failure && !faults.failure) {
            faults.failure = f.error;
        } else if (f.kind == fake::Fault::short_write && !faults.short_write) {
            faults.short_write = true;
        } else {
            faults.other = true;
        }
    }
    return faults;
}

std::string call_text(const char *call, int32_t service, uint32_t seq, int result,
                      const fake::ThreadEvents &events) {
    return std::string(call) + " seq " + std::to_string(seq) + " service " +
           std::to_string(service) + ": result " + std::to_string(result) + ", " +
           std::to_string(events.device_writes) + " writes, " +
           std::to_string(events.faults.size()) + " faults, lines " + lines_text(events.log);
}

void mark_succeeded(Caller &c, uint32_t seq) {
    if (c.succeeded.size() <= seq) c.succeeded.resize(seq + 1);
    c.succeeded[seq] = true;
}

void send_one(StressRun &run, Caller &c, uint32_t seq, tarnel_request *request) {
    bool null_request = c.random() % 200 == 0;
    int32_t service = pick_service(c.random);
    uint32_t size = pick_payload_size(c.random);
    bool oversize = size > kMaxPayload;
    bool valid = service >= 0 && service < kServiceCount;
    request->word0 = kCallerTag + static_cast<uint32_t>(c.id);
    request->word1 = seq;
    request->command = static_cast<uint32_t>(c.random());
    request->payload_size = size;
    if (!oversize) {
        fill(request->payload, size, c.random);
        request->word2 = request_checksum(service, request->command, size, request->payload);
    }

    c.activity.set("tarnel_send_request");
    int result = tarnel_send_request(service, null_request ? nullptr : request);
    c.activity.set("checking a request");
    fake::ThreadEvents events = fake::take_thread_events();
    count_lines(run, events);
    ++c.requests;

    const std::string not_initialized = "tarnel_send_request: tarnel_client not initialized yet";
    WriteFaults faults = write_faults(events);
    bool agrees = false;
    if (faults.other) {
        // Faults of another kind have no place in a request.
    } else if (result == 0) {
        agrees = !null_request && !oversize && valid && events.device_writes == 1 &&
                 !faults.failure && lines_are(events.log, {});
        if (agrees) {
            mark_succeeded(c, seq);
            ++c.ok;
            if (faults.short_write) ++c.short_writes;
            if (size == kMaxPayload) {
                ++c.largest;
                run.sent_largest.store(true, std::memory_order_relaxed);
            }
        }
    } else if (result == -1) {
        agrees = !null_request && !oversize && valid && events.device_writes == 0 &&
                 faults.failure && !faults.short_write &&
                 lines_are(events.log,
                           {"tarnel_send_request: Failed to send command 0x" +
                            hex(request->command) + "; error: " + std::to_string(*faults.failure)});
        if (agrees) ++c.write_failures;
    } else if (result == -EINVAL && events.device_writes == 0 && events.faults.empty()) {
        if (lines_are(events.log, {not_initialized})) {
            agrees = true;
            ++c.not_initialized;
        } else if (null_request) {
            agrees = lines_are(events.log, {"tarnel_send_request: svc_data is NULL"});
            if (agrees) ++c.null_request;
        } else if (oversize) {
            agrees = lines_are(events.log, {"tarnel_send_request: payload_size " +
                                            std::to_string(size) + " exceeds 65451"});
            if (agrees) {
                ++c.oversize;
                run.refused_oversize.store(true, std::memory_order_relaxed);
            }
        } else if (!valid) {
            agrees = lines_are(events.log, invalid_service_lines("tarnel_send_request", service));
            if (agrees) ++c.invalid_service;
        }
    }
    if (!agrees) {
        std::string what = null_request ? "NULL request" : "payload " + std::to_string(size);
        run.findings.add(
                "a request's result disagrees with what the device saw",
                call_text("tarnel_send_request", service, seq, result, events) + ", " + what);
    }
}

void register_one(StressRun &run, Caller &c, uint32_t seq) {
    int32_t service = pick_service(c.random);
    bool valid = service >= 0 && service < kServiceCount;
    uint32_t reg_word = static_cast<uint32_t>(c.id) << 28 | seq;
    uint8_t reg_byte = registration_check(reg_word, valid ? service : 0);
    int32_t handle = kHandleSentinel;

    c.activity.set("tarnel_register");
    int result = tarnel_register(service, reg_word, reg_byte, &handle);
    c.activity.set("checking a registration");
    fake::ThreadEvents events = fake::take_thread_events();
    count_lines(run, events);
    ++c.registrations;

    WriteFaults faults = write_faults(events);
    bool agrees = false;
    if (faults.other) {
        // Faults of another kind have no place in a registration.
    } else if (result == 0) {
        agrees = valid && handle == service && events.device_writes == 1 && !faults.failure &&
                 lines_are(events.log, {});
        if (agrees) {
            mark_succeeded(c, seq);
            ++c.ok;
            if (faults.short_write) ++c.short_writes;
        }
    } else if (result == -1) {
        agrees = valid && handle == kHandleSentinel && events.device_writes == 0 &&
                 faults.failure && !faults.short_write &&
                 lines_are(events.log,
                           {std::string("tarnel_register: Failed to register service ") +
                            service_name(service) + "; error: " + std::to_string(*faults.failure)});
        if (agrees) ++c.write_failures;
    } else if (result == -EINVAL && handle == kHandleSentinel && events.device_writes == 0 &&
               events.faults.empty()) {
        if (lines_are(events.log, {"tarnel_register: tarnel_client not initialized yet"})) {
            agrees = true;
            ++c.not_initialized;
        } else if (!valid) {
            agrees = lines_are(events.log, invalid_service_lines("tarnel_register", service));
            if (agrees) ++c.invalid_service;
        }
    }
    if (!agrees) {
        run.findings.add("a registration's result disagrees with what the device saw",
                         call_text("tarnel_register", service, seq, result, events) + ", handle " +
                                 std::to_string(handle));
    }
}

void make_calls(StressRun &run, Caller &c) {
    fake::capture_thread_events(true);
    // A request with room for the largest payload, aligned for its words.
    std::vector<uint32_t> storage((sizeof(tarnel_request) + kMaxPayload + 3) / 4);
    auto *request = reinterpret_cast<tarnel_request *>(storage.data());
    for (uint32_t seq = 0; !run.stop.load() && seq < kSequenceLimit; ++seq) {
        if (c.random() % 4 == 0) {
            register_one(run, c, seq);
        } else {
            send_one(run, c, seq, request);
        }
        run.progress.fetch_add(1, std::memory_order_relaxed);
    }
    c.activity.set("done");
    fake::capture_thread_events(false);
}

// --- the thread that opens and closes the connection ----------------------------

bool faults_are(const fake::ThreadEvents &events, std::initializer_list<fake::Fault> kinds) {
    if (events.faults.size() != kinds.size()) return false;
    size_t i = 0;
    for (fake::Fault kind : kinds) {
        if (events.faults[i++].kind != kind) return false;
    }
    return true;
}

void expect_cycle_step(StressRun &run, bool agrees, const char *step, int result,
                       const fake::ThreadEvents &events) {
    if (agrees) return;
    run.findings.add(std::string("a result of ") + step + " disagrees with what the device saw",
                     "result " + std::to_string(result) + ", " +
                             std::to_string(events.faults.size()) + " faults, lines " +
                             lines_text(events.log));
}

// Opens a connection; true when it is open.
bool open_connection(StressRun &run, Cycler &y) {
    size_t index = fake::device_count();  // only this thread opens the device
    run.allowed.store(static_cast<int64_t>(index));
    y.activity.set("tarnel_init");
    int result = tarnel_init(&handler);
    y.activity.set("checking tarnel_init");
    fake::ThreadEvents events = fake::take_thread_events();
    count_lines(run, events);
    ++y.inits;
    bool agrees;
    size_t devices = fake::device_count();
    if (!events.faults.empty() && events.faults[0].kind == fake::Fault::open_failure) {
        int error = events.faults[0].error;
        agrees = result == -error && devices == index &&
                 faults_are(events, {fake::Fault::open_failure}) &&
                 lines_are(events.log, {"tarnel_init: open() failed: " + std::to_string(error)});
        ++y.open_failures;
    } else if (!events.faults.empty() &&
               events.faults[0].kind == fake::Fault::thread_start_failure) {
        int error = events.faults[0].error;
        std::vector<std::string> lines = {"tarnel_init: Failed to start response thread " +
                                          std::to_string(error)};
        bool close_failed = events.faults.size() == 2;
        if (close_failed) lines.push_back("tarnel_deinit: Failed to close: -1");
        agrees = result == error && devices == index + 1 && !fake::library_fd_open(index) &&
                 (close_failed ? faults_are(events, {fake::Fault::thread_start_failure,
                                                     fake::Fault::close_failure})
                               : faults_are(events, {fake::Fault::thread_start_failure})) &&
                 lines_are(events.log, lines);
        ++y.start_failures;
        if (close_failed) ++y.close_failures;
    } else {
        agrees = result == 0 && devices == index + 1 && events.faults.empty() &&
                 lines_are(events.log, {});
    }
    expect_cycle_step(run, agrees, "tarnel_init", result, events);
    if (result != 0) {
        run.allowed.store(-1);
        return false;
    }
    ++y.opened;
    std::lock_guard<std::mutex> guard(run.connections_mutex);
    run.connection(index).opened = true;
    return true;
}

void close_connection(StressRun &run, Cycler &y) {
    size_t index = fake::device_count() - 1;
    {
        std::lock_guard<std::mutex> guard(run.connections_mutex);
        run.connection(index).end_called = Clock::now();
    }
    y.activity.set("tarnel_deinit");
    tarnel_deinit();
    y.activity.set("checking tarnel_deinit");
    run.allowed.store(-1);
    fake::ThreadEvents events = fake::take_thread_events();
    count_lines(run, events);
    ++y.deinits;
    bool close_failed = !events.faults.empty();
    bool agrees =
            !fake::library_fd_open(index) &&
            (close_failed ? faults_are(events, {fake::Fault::close_failure}) &&
                                    lines_are(events.log, {"tarnel_deinit: Failed to close: -1"})
                          : lines_are(events.log, {}));
    if (close_failed) ++y.close_failures;
    expect_cycle_step(run, agrees, "tarnel_deinit", 0, events);
}

// A call that must be refused with -22 (tarnel_deinit: with nothing) and one
// line, and must change nothing.
void refused_call(StressRun &run, Cycler &y, const char *step, int (*call)(), const char *line) {
    size_t devices = fake::device_count();
    y.activity.set(step);
    int result = call();
    fake::ThreadEvents events = fake::take_thread_events();
    count_lines(run, events);
    bool agrees = result == -EINVAL && events.faults.empty() && fake::device_count() == devices &&
                  lines_are(events.log, {line});
    expect_cycle_step(run, agrees, step, result, events);
}

void sleep_random(std::mt19937_64 &random, std::chrono::microseconds longest) {
    auto wait = std::chrono::microseconds(random() % (longest.count() + 1));
    if (random() % 8 != 0) std::this_thread::sleep_for(wait);
}

void cycle_connections(StressRun &run) {
    Cycler &y = run.cycler;
    fake::capture_thread_events(true);
    std::mt19937_64 random(run.seed ^ 0xc1c1e);
    while (!run.stop.load()) {
        if (random() % 50 == 0) {
            refused_call(
                    run, y, "tarnel_init(NULL)", [] { return tarnel_init(nullptr); },
                    "tarnel_init: callback is NULL");
            ++y.null_callbacks;
        }
        if (!open_connection(run, y)) {
            sleep_random(random, 200us);
            continue;
        }
        if (random() % 30 == 0) {
            // The connection test comes first, also with a NULL callback.
            refused_call(
                    run, y, "second tarnel_init",
                    random() % 2 == 0 ? +[] { return tarnel_init(&handler); }
                                      : +[] { return tarnel_init(nullptr); },
                    "tarnel_init: tarnel has already been initialized");
            ++y.second_inits;
        }
        y.activity.set("connection open");
        sleep_random(random, 2000us);
        close_connection(run, y);
        if (random() % 30 == 0) {
            refused_call(
                    run, y, "tarnel_deinit while closed",
                    [] {
                        tarnel_deinit();
                        return -EINVAL;
                    },
                    "tarnel_deinit: tarnel_client not initialized yet");
            ++y.extra_deinits;
        }
        y.activity.set("connection closed");
        sleep_random(random, 300us);
        run.progress.fetch_add(1, std::memory_order_relaxed);
    }
    y.activity.set("done");
    fake::capture_thread_events(false);
}

// --- the test ---------------------------------------------------------------------

void describe(StressRun &run, FILE *out) {
    auto now = Clock::now().time_since_epoch().count();
    auto show = [&](const std::string &who, const Activity &a) {
        fprintf(out, "  %s: %s for %.3f s\n", who.c_str(), a.doing.load(),
                static_cast<double>(now - a.since.load()) / 1e9);
    };
    for (const Caller &c : run.callers) show("caller " + std::to_string(c.id), c.activity);
    show("connection cycler", run.cycler.activity);
    // Atomics only: a hang may hold any lock.
    fprintf(out, "  handler calls under way: %d; device calls under way: %d\n",
            run.in_handler.load(), fake::device_calls_in_progress());
}

// Opens, uses and closes one connection with the responder running, so that
// whatever the process sets up once (the loader's tables, stdio, the fake's
// records) exists before the process is measured.
std::atomic<int> warm_up_responses{0};

void warm_up() {
    size_t threads = fake::thread_count();
    fake::ResponderOptions options;
    options.answer_rate = 1;
    options.unsolicited_rate = 0;
    options.late_response_rate = 0;
    fake::start_responder(options);
    ASSERT_EQ(0, tarnel_init([](void *) { ++warm_up_responses; }));
    tarnel_request request{};
    EXPECT_EQ(0, tarnel_send_request(TARNEL_SERVICE_ZAL, &request));
    auto deadline = Clock::now() + fake::kWait;
    while (warm_up_responses == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    tarnel_deinit();
    fake::stop_responder();
    EXPECT_EQ(1, warm_up_responses.load());
    EXPECT_TRUE(fake::wait_for_thread_count(threads));
    EXPECT_TRUE(fake::take_log().empty());
    fake::reset();
    printf("stress: warmed up\n");
    fflush(stdout);
}

struct Baseline {
    size_t threads, fds;
    std::optional<size_t> heap;
};

void check_connections(StressRun &run, const std::vector<fake::LogLine> &log, size_t &dropped,
                       size_t &data_reads) {
    std::lock_guard<std::mutex> guard(run.connections_mutex);
    size_t devices = fake::device_count();
    std::map<uint64_t, size_t> device_of_reader;
    std::vector<fake::DeviceActivity> activity;
    for (size_t d = 0; d < devices; ++d) {
        activity.push_back(fake::device_activity(d));
        const fake::DeviceActivity &a = activity.back();
        std::string which = "connection " + std::to_string(d);
        if (!a.finished) run.findings.add("a connection was never closed by the library", which);
        if (a.readers.size() > 1) {
            run.findings.add("a device was read by more than one thread",
                             which + ": " + std::to_string(a.readers.size()) + " threads");
        }
        for (uint64_t reader : a.readers) {
            if (!device_of_reader.emplace(reader, d).second) {
                run.findings.add("a response thread read two devices",
                                 "connections " + std::to_string(device_of_reader[reader]) +
                                         " and " + std::to_string(d));
            }
        }
        data_reads += a.data_reads;
    }

    std::vector<size_t> drops(devices, 0);
    for (const fake::LogLine &l : log) {
        auto reader = device_of_reader.find(l.thread);
        if (!lines_are({l}, {"tarnel_response_loop: callback function is NULL"}) ||
            reader == device_of_reader.end()) {
            run.findings.add("an unexpected log line", lines_text({l}));
            continue;
        }
        size_t d = reader->second;
        ++drops[d];
        ++dropped;
        ConnectionRecord c = run.connection(d);
        if (!c.opened || l.time < c.end_called) {
            run.findings.add("a response was dropped while its connection was open",
                             "connection " + std::to_string(d));
        }
    }

    for (size_t d = 0; d < devices; ++d) {
        const fake::DeviceActivity &a = activity[d];
        ConnectionRecord c = run.connection(d);
        std::string which = "connection " + std::to_string(d);
        if (!c.opened && (a.data_reads > 0 || c.delivered > 0)) {
            run.findings.add("a connection that did not open was served", which);
        }
        if (c.delivered > 0 && (a.readers.empty() || a.readers[0] != c.handler_thread)) {
            run.findings.add("a response was handed over on a thread that did not read it", which);
        }
        if (drops[d] > 1) {
            run.findings.add("a response thread dropped more than one response", which);
        }
        if (a.data_reads != c.delivered + drops[d]) {
            run.findings.add("responses read were neither handed over once nor dropped with a line",
                             which + ": " + std::to_string(a.data_reads) + " read, " +
                                     std::to_string(c.delivered) + " handed over, " +
                                     std::to_string(drops[d]) + " dropped");
        }
        if (a.data_reads > a.responses) {
            run.findings.add("more responses read than the device sent", which);
        }
    }
}

void check_messages(StressRun &run) {
    for (Caller &c : run.callers) {
        size_t length = std::max(c.succeeded.size(), c.arrived.size());
        c.succeeded.resize(length);
        c.arrived.resize(length);
        for (size_t seq = 0; seq < length; ++seq) {
            if (c.succeeded[seq] == c.arrived[seq]) continue;
            run.findings.add(c.succeeded[seq]
                                     ? "a call returned 0 but its message never arrived"
                                     : "a message arrived from a call that did not return 0",
                             "caller " + std::to_string(c.id) + " seq " + std::to_string(seq));
        }
    }
}

// Whether the run has done at least once each thing it is for: sent a message
// and one of the largest payload, refused an oversize one, delivered a response.
bool did_what_it_is_for(const StressRun &run) {
    return run.messages.load() > 0 && run.sent_largest.load() && run.refused_oversize.load() &&
           run.handler_calls.load() > 0;
}

// The whole run and its accounting. `threads_at_rest` is the number of
// threads of the process with none of the run's but the calling one.
void stress(size_t threads_at_rest) {
    auto run = std::make_unique<StressRun>();
    run->seed = stress_seed();
    const double seconds = stress_seconds();
    printf("stress: %.1f s, seed %llu (TARNEL_STRESS_SEED), %d callers\n", seconds,
           static_cast<unsigned long long>(run->seed), kCallers);
    fflush(stdout);
    for (int i = 0; i < kCallers; ++i) {
        run->callers[i].id = i;
        run->callers[i].random.seed(run->seed + 1 + static_cast<uint64_t>(i));
    }
    the_run = run.get();
    fake::set_device_call_hook(&on_device_call);

    fake::FaultRates rates;
    rates.open_failure = 0.03;
    rates.thread_start_failure = 0.03;
    rates.write_failure = 0.03;
    rates.short_write = 0.03;
    rates.read_failure = 0.05;
    rates.read_zero = 0.05;
    rates.close_failure = 0.05;
    fake::set_fault_rates(rates, run->seed);

    fake::ResponderOptions options;
    StressRun *r = run.get();
    options.on_message = [r](size_t device, const uint8_t *message, size_t size) {
        on_message(*r, device, message, size);
    };
    options.make_response = &make_response;
    options.seed = run->seed;

    const auto started = Clock::now();
    auto calls_ended = started;
    fake::ResponderFigures responder;
    {
        stress::Watchdog watchdog({[r] { return r->progress.load(); },
                                   [r](FILE *out) { describe(*r, out); }, 20s,
                                   std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds)) +
                                           kCoverageGrace + 60s});
        fake::start_responder(options);
        std::thread cycler([r] { cycle_connections(*r); });
        std::vector<std::thread> callers;
        for (Caller &c : run->callers) callers.emplace_back([r, &c] { make_calls(*r, c); });

        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto latest = Clock::now() + kCoverageGrace;
        while (!did_what_it_is_for(*run) && Clock::now() < latest) {
            std::this_thread::sleep_for(10ms);
        }
        run->stop = true;
        calls_ended = Clock::now();
        for (std::thread &t : callers) t.join();
        cycler.join();
        // Every connection has been closed: the device ends each and drains
        // what is left, and the response threads of ended connections end.
        responder = fake::stop_responder(10s);
        EXPECT_TRUE(fake::wait_for_thread_count(threads_at_rest + 1, 10s))
                << "response threads left: " << fake::thread_count() - threads_at_rest - 1;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    fake::set_device_call_hook(nullptr);

    // --- accounting ---
    std::vector<fake::LogLine> log = fake::take_log();
    run->log_lines += log.size();
    size_t dropped = 0, data_reads = 0;
    check_connections(*run, log, dropped, data_reads);
    check_messages(*run);

    Caller total;
    for (const Caller &c : run->callers) {
        total.registrations += c.registrations;
        total.requests += c.requests;
        total.ok += c.ok;
        total.short_writes += c.short_writes;
        total.write_failures += c.write_failures;
        total.not_initialized += c.not_initialized;
        total.oversize += c.oversize;
        total.invalid_service += c.invalid_service;
        total.null_request += c.null_request;
        total.largest += c.largest;
    }
    const Cycler &y = run->cycler;
    auto faults = fake::injected_faults();
    auto injected = [&](fake::Fault kind) { return faults[static_cast<size_t>(kind)]; };

    // Every fault of a call was seen by the call it hit; none hit anything else.
    EXPECT_EQ(total.write_failures, injected(fake::Fault::write_failure));
    EXPECT_EQ(total.short_writes, injected(fake::Fault::short_write));
    EXPECT_EQ(y.open_failures, injected(fake::Fault::open_failure));
    EXPECT_EQ(y.start_failures, injected(fake::Fault::thread_start_failure));
    EXPECT_EQ(y.close_failures, injected(fake::Fault::close_failure));
    // Every write that reached the device was a call that returned 0, and its
    // message arrived.
    EXPECT_EQ(total.ok, fake::device_writes());
    EXPECT_EQ(total.ok, run->messages.load());
    EXPECT_EQ(0u, responder.unfinished) << "connections the library never closed";
    // The run did what it is for.
    EXPECT_GT(total.ok, 0u);
    EXPECT_GT(total.largest, 0u) << "no request of the largest payload was sent";
    EXPECT_GT(total.oversize, 0u) << "no oversize request was refused for its size";
    EXPECT_GT(y.opened, 0u);
    EXPECT_GT(run->handler_calls.load(), 0u);
    run->findings.report();

    const double calls_seconds = std::chrono::duration<double>(calls_ended - started).count();
    printf("stress: %.1f s (%.1f s of calls), seed %llu\n", elapsed, calls_seconds,
           static_cast<unsigned long long>(run->seed));
    printf("  calls: %zu: %zu registrations, %zu requests (%zu of the largest payload), "
           "%zu tarnel_init, %zu tarnel_deinit\n",
           total.registrations + total.requests + y.inits + y.deinits + y.second_inits +
                   y.null_callbacks + y.extra_deinits,
           total.registrations, total.requests, total.largest,
           y.inits + y.second_inits + y.null_callbacks, y.deinits + y.extra_deinits);
    printf("  results: %zu sent (%zu after a short write), %zu write failures; refused: %zu not "
           "initialized, %zu oversize, %zu invalid service, %zu NULL request\n",
           total.ok, total.short_writes, total.write_failures, total.not_initialized,
           total.oversize, total.invalid_service, total.null_request);
    printf("  connections: %zu opened, %zu open failures, %zu thread start failures, %zu "
           "closed; refused: %zu second init, %zu NULL callback, %zu deinit while closed\n",
           y.opened, y.open_failures, y.start_failures, y.deinits, y.second_inits, y.null_callbacks,
           y.extra_deinits);
    printf("  messages verified: %llu (%.1f MiB)\n",
           static_cast<unsigned long long>(run->messages.load()),
           static_cast<double>(run->message_bytes.load()) / (1 << 20));
    printf("  responses: %zu sent by the device (%zu late, %zu found the connection full), "
           "%zu read, %llu delivered, %zu dropped after their connection ended; %zu hang-ups\n",
           responder.responses, responder.late_responses, responder.responses_full, data_reads,
           static_cast<unsigned long long>(run->handler_calls.load()), dropped, responder.hang_ups);
    printf("  log lines: %llu, each one that its call, fault or dropped response accounts for\n",
           static_cast<unsigned long long>(run->log_lines.load()));
    printf("  faults injected:");
    for (size_t k = 0; k < fake::kFaultKinds; ++k) {
        printf("%s %zu %s", k == 0 ? "" : ",", faults[k],
               fake::fault_name(static_cast<fake::Fault>(k)));
    }
    printf("\n");
    fflush(stdout);

    the_run = nullptr;
    run.reset();
    fake::reset();
}

TEST(Stress, CallersAndConnectionCyclesUnderFaults) {
    const bool heap_measured = fake::heap_in_use().has_value();
// One allocator arena: the arenas that threads would otherwise make on
// demand keep their headers, which count as heap in use.
#if defined(M_ARENA_MAX)
    if (heap_measured) mallopt(M_ARENA_MAX, 1);
#endif
    // Sanitizer runtimes start a helper thread with the first thread.
    std::thread([] {}).join();
    fake::reset();
    // The warm-up and the run each on a thread of their own: what the
    // allocator caches for a thread goes back to it when the thread ends.
    std::thread(warm_up).join();
    // Fill the C library's cache of thread stacks, whose blocks of thread
    // storage stay on the heap while a stack waits for reuse.
    {
        std::vector<std::thread> wave;
        for (int i = 0; i < 64; ++i) wave.emplace_back([] { std::this_thread::sleep_for(5ms); });
        for (std::thread &t : wave) t.join();
    }
    Baseline before{fake::thread_count(), fake::open_fd_count(), fake::heap_in_use()};
    if (heap_measured) {
        ASSERT_EQ(0, *fake::library_heap_in_use());
    }

    std::thread(stress, before.threads + 1).join();

    // The process is back where it started.
    EXPECT_TRUE(fake::wait_for_thread_count(before.threads));
    EXPECT_EQ(before.fds, fake::open_fd_count()) << "handles left open";
    if (heap_measured) {
        // Every byte that the library took is back, exactly.
        EXPECT_EQ(0, *fake::library_heap_in_use()) << "bytes libtarnel.so did not free";
        // The C library keeps a little for the thread stacks it caches, which
        // varies with how many threads ran at once: tens of bytes per stack.
        // (The test framework keeps each failure's message on the heap.)
        constexpr size_t kCachedByTheCLibrary = 2048;
        auto heap = *fake::heap_in_use();
        if (!HasFailure()) {
            EXPECT_LE(heap, *before.heap + kCachedByTheCLibrary)
                    << "heap grew by " << heap - *before.heap << " bytes";
        }
    }
}

}  // namespace

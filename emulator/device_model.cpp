// SPDX-License-Identifier: Apache-2.0
#include "device_model.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <queue>
#include <vector>

#include "echo_response.h"
#include "hexdump.h"
#include "rules.h"
#include "tarnel_frame.h"

namespace tarnel_emulator {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// Bytes of a malformed message shown in its report.
constexpr size_t kMaxDumpedBytes = 512;

std::string byte_count(size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

// The state of one open of the device. Timer entries share ownership of it, so a file with answers
// still scheduled stays alive until they are delivered or dropped. Once open has returned it, its
// queue, readers and flags change only with the model's mutex_ held.
struct File {
    uint64_t number = 0;  // 1 for the model's first open, and so on
    Rules rules;          // read at its open; counts its own times=
    uint32_t sequence = 0;
    // Each entry is one whole response and one read takes one entry, so responses are not merged
    // or split across reads.
    std::deque<Bytes> queue;  // answers due, oldest first
    // Raised when an answer is scheduled and lowered when the timer moves it to the queue. Writes
    // add it to the queue's size to see whether the rules' limit is reached.
    size_t coming = 0;        // answers still to come
    bool released = false;
    bool gone = false;
    // The errno that reads get after the hang-up once the queue is empty; 0 makes them return 0
    // bytes instead.
    int gone_error = 0;
    // A flush with no read waiting (or with one interrupted since the last
    // flush) leaves the token: the next read returns 0.
    bool token = false;
    // Set when a read ends with EINTR and cleared by the next flush, which uses it to decide
    // whether the token is needed although other reads were waiting.
    bool reader_interrupted = false;
    struct Reader {
        uint64_t id;
        size_t count;
        DeviceModel::ReadDone done;
    };
    // The model's waiting_ map points from each reader's id to this file. An entry has to leave
    // both places together, or a later interrupt would look for a reader that has already ended.
    std::deque<Reader> readers;  // waiting, in the order they came
    // Holds at most one poll notice. It is called once: with true when something changed, with
    // false when a newer poll replaces it or the file is released.
    DeviceModel::Notice notify;
};

struct DeviceModel::Timed {
    Clock::time_point due;
    uint64_t order;  // FIFO among those due at the same time
    std::shared_ptr<File> file;
    Bytes bytes;
    bool gone = false;  // not an answer: the file goes away with `error`
    int error = 0;
};

namespace {
struct TimedLater {
    template <typename T>
    bool operator()(const T &a, const T &b) const {
        // A priority_queue puts its greatest element on top, so the comparison is reversed to
        // bring the earliest due time there. With equal times and orders 4 and 7, the entry with 7
        // ranks lower and 4 comes out first.
        return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
};
}  // namespace

struct TimerQueue {
    std::priority_queue<DeviceModel::Timed, std::vector<DeviceModel::Timed>, TimedLater> queue;
};

DeviceModel::DeviceModel(ModelOptions options)
    : options_(std::move(options)), timers_(std::make_unique<TimerQueue>()) {
    if (!options_.report) options_.report = [](const std::string &) {};
    // Started in the body, after the members are built, because the loop uses the mutex and the
    // timer queue at once.
    timer_ = std::thread([this] { timer_loop(); });
}

DeviceModel::~DeviceModel() {
    {
        // The flag is set under the mutex so that the timer thread can't miss it between testing
        // it and going to sleep. The lock must be gone before the join, since the thread needs the
        // mutex to leave its wait. Entries not yet taken from the queue are not delivered.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    timer_wake_.notify_all();
    timer_.join();
}

// Rules are loaded afresh for each open, so an edited rules file applies to the next open and
// leaves earlier ones alone. On failure it returns null and hands the errno and the rule's delay
// to the caller; nothing here sleeps. The file is still unknown to other threads while its rules
// load, so the lock is taken only afterwards, and a refused open uses up no number.
std::shared_ptr<File> DeviceModel::open(Failure *failure) {
    auto file = std::make_shared<File>();
    if (!options_.rules_path.empty()) {
        std::string error;
        if (!file->rules.load(options_.rules_path, &error)) {
            options_.report(error);
            options_.report("/dev/tarnel refuses to open (EINVAL) until the rules file is fixed");
            *failure = {EINVAL, 0};
            return nullptr;
        }
    } else if (!options_.rules_text.empty()) {
        std::string error;
        (void)file->rules.parse(options_.rules_text, &error);  // checked by the caller
    }
    Decision decision = file->rules.decide(Event::kOpen, 0, 0);
    if (decision.action == Action::kFail) {
        *failure = {decision.rule->error, decision.rule->delay_ms};
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    file->number = ++opened_;
    if (decision.action == Action::kReply) {
        const Rule &rule = *decision.rule;
        answer_locked(file, rule.reply.data(), rule.reply.size(), rule.delay_ms, rule.repeat,
                      rule.interval_ms);
    } else if (decision.action == Action::kGone) {
        if (decision.rule->delay_ms == 0) {
            go_away_locked(*file, decision.rule->error);
        } else {
            // The 0 given as the order is only a placeholder: schedule_locked stamps the real one.
            schedule_locked(Timed{Clock::now() + std::chrono::milliseconds(decision.rule->delay_ms),
                                  0,
                                  file,
                                  {},
                                  true,
                                  decision.rule->error});
        }
    }
    return file;
}

void DeviceModel::release(const std::shared_ptr<File> &file) {
    std::lock_guard<std::mutex> lock(mutex_);
    file->released = true;
    file->queue.clear();
    // No descriptor is left, so no read waits but one whose caller was
    // killed: its end goes nowhere.
    for (File::Reader &reader : file->readers) {
        waiting_.erase(reader.id);
        reader.done(nullptr, 0, EINTR);
    }
    file->readers.clear();
    if (file->notify) {
        Notice notify = std::move(file->notify);
        file->notify = nullptr;
        notify(false);
    }
    // Answers still to come go nowhere now: a program that opens, writes
    // and closes again and again must not pile up rules' delayed and
    // repeated answers (up to 1,000 each, for up to ten minutes).
    auto &queue = timers_->queue;
    if (queue.empty()) return;
    // A priority_queue gives access to its top alone, so dropping one file's entries means
    // emptying and refilling it. The kept entries retain their order numbers, so ties among them
    // still resolve as before.
    std::vector<Timed> kept;
    kept.reserve(queue.size());
    while (!queue.empty()) {
        if (queue.top().file != file) kept.push_back(queue.top());
        queue.pop();
    }
    for (Timed &timed : kept) queue.push(std::move(timed));
}

// The checks run in a fixed order: hang-up, malformed message, the rules' own failure, then room
// for an answer. Only a message that passes them all takes a sequence number, so refused writes
// leave no gap in the numbers an echo shows.
ssize_t DeviceModel::write(const std::shared_ptr<File> &shared, const uint8_t *bytes, size_t size,
                           Failure *failure) {
    File &file = *shared;
    std::unique_lock<std::mutex> lock(mutex_);
    if (file.gone) {
        *failure = {EIO, 0};
        return -1;
    }
    tarnel_frames::Frame frame;
    std::string error;
    if (!tarnel_frames::decode_frame(bytes, size, &frame, &error)) {
        // The dump and the report need only the caller's bytes, local data and the file's fixed
        // number, so they run without holding up other users of the model.
        lock.unlock();
        // For a message of 600 bytes this keeps 512, and the report ends by saying that 88 more
        // are not shown.
        Bytes shown(bytes, bytes + std::min(size, kMaxDumpedBytes));
        std::string text = "device " + std::to_string(file.number) + ": malformed message of " +
                           byte_count(size) + " refused (EINVAL): " + error;
        for (const std::string &line : tarnel_text::hexdump_lines(shown.data(), shown.size())) {
            text += "\ntarnel-emulator:   " + line;
        }
        if (size > shown.size()) {
            text += "\ntarnel-emulator:   (" + std::to_string(size - shown.size()) +
                    " more bytes not shown)";
        }
        options_.report(text);
        *failure = {EINVAL, 0};
        return -1;
    }
    const Event event =
            frame.cmd_type == TARNEL_WIRE_CMD_REGISTER ? Event::kRegister : Event::kRequest;
    Decision decision = file.rules.decide(event, frame.service->id, frame.command);
    if (decision.action == Action::kFail) {
        *failure = {decision.rule->error, decision.rule->delay_ms};
        return -1;
    }
    const bool answers = decision.action == Action::kEcho || decision.action == Action::kReply;
    // Answers waiting to be read and answers still on the timer both count. With a limit of 3, two
    // queued and one scheduled make the next answered write fail with ENOSPC, while a write whose
    // rule gives no answer still passes.
    if (answers && file.queue.size() + file.coming >= file.rules.held()) {
        // A reader that never reads stops the writer, not memory.
        *failure = {ENOSPC, 0};
        return -1;
    }
    const uint32_t sequence = ++file.sequence;
    // An echo can come without a rule; the defaults then give one echo at once. The reply and
    // hang-up branches use the rule unchecked and rely on decide having set it.
    const Rule *rule = decision.rule;
    const uint32_t delay = rule != nullptr ? rule->delay_ms : 0;
    const uint32_t repeat = rule != nullptr ? rule->repeat : 1;
    const uint32_t interval = rule != nullptr ? rule->interval_ms : 0;
    if (decision.action == Action::kEcho) {
        uint8_t echo[TARNEL_WIRE_RESPONSE_SIZE];
        const size_t echo_size = tarnel_frames::encode_echo(frame, sequence, echo);
        answer_locked(shared, echo, echo_size, delay, repeat, interval);
    } else if (decision.action == Action::kReply) {
        answer_locked(shared, rule->reply.data(), rule->reply.size(), delay, repeat, interval);
    } else if (decision.action == Action::kGone) {
        if (delay == 0) {
            go_away_locked(file, rule->error);
        } else {
            schedule_locked(Timed{Clock::now() + std::chrono::milliseconds(delay),
                                  0,
                                  shared,
                                  {},
                                  true,
                                  rule->error});
        }
    }
    // A write that triggers the hang-up itself still succeeds; it is the writes after it that fail
    // with EIO.
    return static_cast<ssize_t>(size);
}

// Hands out the id before the read itself arrives, so an interrupt that overtakes the read finds
// an entry to mark. The entry stays until read is called with that id.
uint64_t DeviceModel::announce_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_read_++;
    announced_.emplace(id, false);
    return id;
}

// The done callback runs once, with the mutex held, either inside this call or later from
// whichever call ends the read. It must not call back into the model, and it must use or copy the
// bytes before returning, as the response is removed right after.
void DeviceModel::read(File &file, uint64_t id, size_t count, bool nonblocking, ReadDone done) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto announced = announced_.find(id);
    const bool interrupted = announced != announced_.end() && announced->second;
    if (announced != announced_.end()) announced_.erase(announced);
    if (interrupted) {
        file.reader_interrupted = true;
        done(nullptr, 0, EINTR);
        return;
    }
    const bool ready = file.token || !file.queue.empty() || file.gone;
    if (!ready && nonblocking) {
        done(nullptr, 0, EAGAIN);
        return;
    }
    // Even a read that can be met at once goes through the list, so one routine decides what it
    // gets. Nobody older is in its way then, because waiting reads are served whenever something
    // becomes ready.
    file.readers.push_back(File::Reader{id, count, std::move(done)});
    waiting_.emplace(id, &file);
    serve_locked(file);
}

// An announced read is only marked, and ends with EINTR when it arrives; a waiting one is ended
// here. An id found in neither map belongs to a read that has already finished, and is ignored.
void DeviceModel::interrupt(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto announced = announced_.find(id);
    if (announced != announced_.end()) {
        announced->second = true;
        return;
    }
    auto waiting = waiting_.find(id);
    if (waiting == waiting_.end()) return;
    File &file = *waiting->second;
    waiting_.erase(waiting);
    auto reader = std::find_if(file.readers.begin(), file.readers.end(),
                               [id](const File::Reader &r) { return r.id == id; });
    if (reader == file.readers.end()) return;
    // Moved out first, because erasing the reader destroys its callback.
    ReadDone done = std::move(reader->done);
    file.readers.erase(reader);
    // As the driver's: the next flush leaves its token too, since this
    // reader may be on its way back into a read.
    file.reader_interrupted = true;
    done(nullptr, 0, EINTR);
}

// Waiting reads all return 0. The token is a flag and not a count, so two flushes with no read in
// between make just one later read return 0. That read gets its 0 ahead of any queued responses,
// which stay for the reads after it.
void DeviceModel::flush(File &file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file.readers.empty()) {
        for (File::Reader &reader : file.readers) {
            waiting_.erase(reader.id);
            reader.done(nullptr, 0, 0);
        }
        file.readers.clear();
        if (file.reader_interrupted) file.token = true;
    } else {
        file.token = true;
    }
    file.reader_interrupted = false;
    ready_locked(file);
}

unsigned DeviceModel::poll(File &file, Notice notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned events = 0;
    // As the driver: a hang-up shows HUP alone (as a pipe's end does), though
    // its reads return at once.
    if (file.token || !file.queue.empty()) events |= POLLIN | POLLRDNORM;
    if (file.gone) {
        events |= POLLHUP;
    } else {
        events |= POLLOUT | POLLWRNORM;
    }
    // Storing the notice under the same lock as the test above leaves no gap in which a change
    // could go unreported. Without a notice the call only reports the state and leaves an earlier
    // notice in place.
    if (notify) {
        if (file.notify) file.notify(false);
        file.notify = std::move(notify);
    }
    return events;
}

// Ends waiting reads while there is something for them, oldest first.
void DeviceModel::serve_locked(File &file) {
    while (!file.readers.empty()) {
        File::Reader &reader = file.readers.front();
        if (file.token) {
            file.token = false;
            reader.done(nullptr, 0, 0);
        } else if (!file.queue.empty()) {
            // The part of a response beyond the read's count goes with it.
            const Bytes &response = file.queue.front();
            // A read of 100 bytes against a 532-byte response gets the first 100, and the other
            // 432 are dropped with the pop below.
            reader.done(response.data(), std::min(reader.count, response.size()), 0);
            file.queue.pop_front();
        } else if (file.gone) {
            reader.done(nullptr, 0, file.gone_error);
        } else {
            return;
        }
        waiting_.erase(reader.id);
        file.readers.pop_front();
    }
}

// Something changed that a read or a poll waits for.
void DeviceModel::ready_locked(File &file) {
    serve_locked(file);
    if (file.notify) {
        // The stored notice is emptied before the call, so it fires once; a poller that wants to
        // hear more has to register again.
        Notice notify = std::move(file.notify);
        file.notify = nullptr;
        notify(true);
    }
}

// Responses already due are still read; then every read returns 0 or fails
// with `error`, and writes fail with EIO. A read waiting now returns 0.
void DeviceModel::go_away_locked(File &file, int error) {
    if (file.released || file.gone) return;
    file.gone = true;
    // Scheduled answers stay in the timer queue, but the timer loop discards them for a gone file
    // without touching this count, so it can't wrap below 0.
    file.coming = 0;
    if (file.queue.empty()) {
        for (File::Reader &reader : file.readers) {
            waiting_.erase(reader.id);
            reader.done(nullptr, 0, 0);
        }
        file.readers.clear();
    }
    // Set only after the waiting reads have ended with 0, so that just the later ones see the
    // error.
    file.gone_error = error;
    ready_locked(file);
}

void DeviceModel::answer_locked(const std::shared_ptr<File> &file, const uint8_t *bytes,
                                size_t size, uint32_t delay_ms, uint32_t repeat,
                                uint32_t interval_ms) {
    // One starting time serves all the repeats, so they don't drift. A delay of 100, an interval
    // of 50 and a repeat of 3 give answers after 100, 150 and 200 ms; with a delay of 0 the first
    // is queued at once and the others follow after 50 and 100. The product is taken in 64 bits so
    // that a long interval times a high index doesn't wrap. Each answer copies the bytes, so the
    // caller's buffer may go away afterwards.
    const Clock::time_point now = Clock::now();
    for (uint32_t i = 0; i < repeat; ++i) {
        const uint64_t after = delay_ms + static_cast<uint64_t>(interval_ms) * i;
        if (after == 0) {
            if (file->gone || file->released) continue;
            file->queue.emplace_back(bytes, bytes + size);
            ready_locked(*file);
            continue;
        }
        ++file->coming;
        schedule_locked(Timed{now + std::chrono::milliseconds(after), 0, file,
                              Bytes(bytes, bytes + size), false, 0});
    }
}

void DeviceModel::schedule_locked(Timed timed) {
    timed.order = order_++;
    timers_->queue.push(std::move(timed));
    // The new entry may be due before the one the timer thread is sleeping for, so the thread is
    // woken to look at the top again.
    timer_wake_.notify_all();
}

void DeviceModel::timer_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (timers_->queue.empty()) {
            timer_wake_.wait(lock);
            continue;
        }
        // Copied, not referenced: the wait gives up the mutex, and the queue may change meanwhile.
        // For the same reason each wake-up starts the loop over instead of trusting the earlier
        // top.
        const Clock::time_point due = timers_->queue.top().due;
        if (Clock::now() < due) {
            timer_wake_.wait_until(lock, due);
            continue;
        }
        // The copy also holds a share of the file, which keeps it alive while its readers are
        // served below.
        Timed timed = timers_->queue.top();
        timers_->queue.pop();
        File &file = *timed.file;
        if (timed.gone) {
            go_away_locked(file, timed.error);
        } else if (!file.gone && !file.released) {
            --file.coming;
            file.queue.push_back(std::move(timed.bytes));
            ready_locked(file);
        }
    }
}

}  // namespace tarnel_emulator

// SPDX-License-Identifier: Apache-2.0
// The emulated device behind a front end: what an open, a write, a read, a
// close and a poll of /dev/tarnel do, as the driver does them, with the
// answers the rules file (rules.h) decides. It knows nothing of how calls
// reach it: the FUSE server (fuse_server.h) is one front end.
//
// Each open is a File of its own. A write is one message: checked, decided by
// the file's rules, and answered at once or later by the model's timer
// thread. A read takes one response, or waits: a front end hands the model a
// waiting read and the model completes it (from whichever thread makes it
// ready). Like the driver, every close of a descriptor of the file (flush)
// wakes the reads waiting on it with 0, or leaves a token that the next read
// returns; a file holds at most its rules' held() answers (queued or still to come),
// beyond which a write that would be answered fails with ENOSPC; a file that
// has gone away (a rule's `gone`) fails writes with EIO and is readable and
// hung up for poll.
//
// Thread-safe. Completions and poll notices are called with the model's lock
// held: they must not call the model.
#ifndef TARNEL_EMULATOR_DEVICE_MODEL_H
#define TARNEL_EMULATOR_DEVICE_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace tarnel_emulator {

class DeviceModel;
struct File;

struct ModelOptions {
    // The rules file, read at each open; empty: the default echo service.
    std::string rules_path;
    // Reports on the device (malformed messages, an unusable rules file),
    // one line each without the newline.
    std::function<void(const std::string &line)> report;
    // Without a path: the rules' text itself, checked already (a rules file
    // that can be read only once, a pipe); empty: the default echo service.
    std::string rules_text;
};

class DeviceModel {
  public:
    explicit DeviceModel(ModelOptions options);
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // A call that fails after `delay_ms` (a rule's `fail ... delay=`): the
    // front end waits that long, then fails the call with `error`.
    struct Failure {
        int error = 0;
        uint32_t delay_ms = 0;
    };

    // Opens a file of its own; on failure returns nullptr and fills `failure`.
    std::shared_ptr<File> open(Failure *failure);
    // The last descriptor of the file is gone: what it holds is dropped.
    void release(const std::shared_ptr<File> &file);

    // One message: its size when taken, or -1 with `failure`.
    ssize_t write(const std::shared_ptr<File> &shared, const uint8_t *bytes, size_t size,
                  Failure *failure);

    // A read's end: a response (`size` bytes at `data`), 0 bytes, or an error.
    using ReadDone = std::function<void(const uint8_t *data, size_t size, int error)>;
    // A read is announced first, so that an interruption that comes before it
    // is handed over (the front end registers for interruptions in between)
    // still ends it. Returns the read's id, unique in the model.
    uint64_t announce_read();
    // Ends the read of `count` bytes at once when it can (a response, a
    // token, a device gone, EAGAIN for `nonblocking`), or later.
    void read(File &file, uint64_t id, size_t count, bool nonblocking, ReadDone done);
    // The reader was interrupted by a signal: a read still waiting ends with
    // EINTR. An id that has ended already is ignored.
    void interrupt(uint64_t id);

    // Every close of a descriptor of the file.
    void flush(File &file);

    // poll: the events of the file now (POLLIN, POLLOUT, POLLHUP...). When
    // `notify` is given, it is called once: with true at the next change, or
    // with false when a later poll replaces it or the file's release drops it.
    using Notice = std::function<void(bool changed)>;
    unsigned poll(File &file, Notice notify);

    // An answer or a going away that the timer thread carries out later.
    struct Timed;

  private:
    void serve_locked(File &file);
    void ready_locked(File &file);
    void go_away_locked(File &file, int error);
    void answer_locked(const std::shared_ptr<File> &file, const uint8_t *bytes, size_t size,
                       uint32_t delay_ms, uint32_t repeat, uint32_t interval_ms);
    void schedule_locked(Timed timed);
    void timer_loop();

    ModelOptions options_;
    std::mutex mutex_;
    std::condition_variable timer_wake_;
    bool stopping_ = false;
    uint64_t opened_ = 0;
    uint64_t order_ = 0;
    uint64_t next_read_ = 1;
    // Reads announced but not yet handed over, each with whether it was
    // interrupted in between.
    std::unordered_map<uint64_t, bool> announced_;
    // Waiting reads, by id, with their file.
    std::unordered_map<uint64_t, File *> waiting_;
    std::unique_ptr<struct TimerQueue> timers_;
    std::thread timer_;
};

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_DEVICE_MODEL_H

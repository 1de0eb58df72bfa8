// SPDX-License-Identifier: Apache-2.0
// The emulator's rules file: what the emulated device does with each message.
//
// One rule a line, fields separated by blanks; '#' starts a comment.
//
//   SERVICE  WHAT  ACTION [ARGUMENT] [OPTION=VALUE ...]
//
//   SERVICE  a service of the device by name or id (ZAL, QEN, 0, 1: the list
//            in tarnel_wire.h), or * for every one
//   WHAT     a request's command (decimal or 0x-hex, 32 bits), * for any
//            request, "register" for registrations, or "open" for the opening
//            of the device (SERVICE must then be *)
//   ACTION   echo         answer with the echo response (not for open)
//            reply HEX    answer with exactly these bytes (1 to 532)
//            silent       take the message, answer nothing (an open: as usual)
//            fail ERRNO   the write (or the open) fails with this errno, by
//                         name (EIO) or number; nothing is answered
//            gone [ERRNO] the device goes away (after delay=, from the message
//                         or the open): the write is taken, responses already
//                         due are still read, and from then on every read of
//                         the connection returns 0 or, with ERRNO, fails with
//                         it (a read waiting then returns 0)
//   OPTIONS  delay=MS     wait before the answer, or before failing the call
//            repeat=N     answer N times (echo, reply; 1 to 1000)
//            interval=MS  between repeated answers (default 0)
//            times=N      the rule serves its first N matches on a connection
//                         only; later messages fall through to the rules below
//                         it (not for open)
//            held=N       open only: the device holds at most N answers (1 to
//                         1024, the driver's bound and the default) before a
//                         write that would add one fails with ENOSPC
//
// The first rule that matches decides. A message that no rule matches gets the
// default: an echo for a request, nothing for a registration or an open. The
// file is read at each open of the device; the connection keeps those rules.
#ifndef TARNEL_EMULATOR_RULES_H
#define TARNEL_EMULATOR_RULES_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnel_emulator {

enum class Event { kOpen, kRegister, kRequest };
enum class Action { kEcho, kReply, kSilent, kFail, kGone };

constexpr uint32_t kMaxDelayMs = 600000;
constexpr uint32_t kMaxRepeat = 1000;
// Answers a device holds for its caller, unread or not yet due, before a
// write that would add one fails with ENOSPC: the driver's bound, which an
// open rule's held= may lower.
constexpr size_t kMaxHeld = 1024;

struct Rule {
    int line = 0;
    std::optional<int32_t> service;  // nullopt: any
    Event event = Event::kRequest;
    std::optional<uint32_t> command;  // requests only; nullopt: any
    Action action = Action::kEcho;
    std::vector<uint8_t> reply;  // kReply
    int error = 0;               // kFail; kGone: 0 for reads of 0
    uint32_t delay_ms = 0;
    uint32_t repeat = 1;
    uint32_t interval_ms = 0;
    std::optional<uint64_t> times;
    uint32_t held = 0;  // open: held=; 0 when not given
    std::unique_ptr<std::atomic<uint64_t>> used = std::make_unique<std::atomic<uint64_t>>(0);
};

// What to do with one message (or open).
struct Decision {
    Action action;
    const Rule *rule;  // nullptr: the default
};

class Rules {
  public:
    // Parses rules text. On failure returns false with "line N: reason".
    bool parse(const std::string &text, std::string *error);
    // Reads and parses a file. On failure returns false with the reason,
    // naming the file.
    bool load(const std::string &path, std::string *error);

    // The rule for a message to `service` (`command` for requests) or for an
    // open, counting it against the rule's times=. Thread-safe.
    Decision decide(Event event, int32_t service, uint32_t command) const;

    size_t size() const { return rules_.size(); }
    // The rules in the order of their lines.
    const Rule &at(size_t index) const { return rules_[index]; }
    // The most answers a device opened with these rules holds: the open
    // rule's held=, or kMaxHeld.
    size_t held() const { return held_; }

  private:
    std::vector<Rule> rules_;
    size_t held_ = kMaxHeld;
};

// The errno of a name such as "EIO", or of a number; 0 when unknown.
int parse_errno(const std::string &text);

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_RULES_H

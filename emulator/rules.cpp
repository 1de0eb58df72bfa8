// SPDX-License-Identifier: Apache-2.0
#include "rules.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "error_text.h"
#include "hexdump.h"
#include "list_text.h"
#include "numbers.h"
#include "tarnel_frame.h"

namespace tarnel_emulator {

namespace {

constexpr size_t kMaxRulesFileSize = 1 << 20;
constexpr size_t kReadChunkSize = 4096;
// Linux's errno values are all below 4096.
constexpr int kMaxErrno = 4095;

// Decimal or 0x-hex, no sign, at most `max`.
bool parse_number(const std::string &text, uint64_t max, uint64_t *value) {
    std::optional<uint64_t> number = tarnel_text::parse_number(text, max);
    if (number) *value = *number;
    return number.has_value();
}

std::vector<std::string> fields_of(const std::string &line) {
    std::string text = line.substr(0, line.find('#'));
    std::istringstream in(text);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

bool parse_service(const std::string &field, std::optional<int32_t> *service) {
    if (field == "*") {
        service->reset();
        return true;
    }
    // A plain loop: it also keeps the service it finds.
    // NOLINTNEXTLINE(readability-use-anyofallof)
    for (const tarnel_frames::Service &s : tarnel_frames::kServices) {
        if (field == s.name || field == std::to_string(s.id)) {
            *service = s.id;
            return true;
        }
    }
    return false;
}

// "ZAL, QEN, 0, 1 or *": what a rule's SERVICE may be.
std::string service_choices() {
    std::vector<std::string> choices;
    for (const tarnel_frames::Service &s : tarnel_frames::kServices) choices.emplace_back(s.name);
    for (const tarnel_frames::Service &s : tarnel_frames::kServices) {
        choices.push_back(std::to_string(s.id));
    }
    choices.emplace_back("*");
    return tarnel_text::list_text(choices, " or ");
}

const char *action_name(Action action) {
    switch (action) {
        case Action::kEcho:
            return "echo";
        case Action::kReply:
            return "reply";
        case Action::kSilent:
            return "silent";
        case Action::kFail:
            return "fail";
        case Action::kGone:
            return "gone";
    }
    return "?";
}

// The options a rule gives.
struct Given {
    bool delay = false;
    bool repeat = false;
    bool interval = false;
    bool held = false;
};

// WHAT: the event and, for a request, its command.
std::optional<std::string> parse_what(const std::string &what, Rule *rule) {
    uint64_t number = 0;
    if (what == "open") {
        rule->event = Event::kOpen;
        if (rule->service) return "an open is not for one service: write * as SERVICE";
    } else if (what == "register") {
        rule->event = Event::kRegister;
    } else if (what == "*") {
        rule->event = Event::kRequest;
    } else if (parse_number(what, UINT32_MAX, &number)) {
        rule->event = Event::kRequest;
        rule->command = static_cast<uint32_t>(number);
    } else {
        return "bad WHAT '" + what + "' (a 32-bit command number, *, register or open)";
    }
    return std::nullopt;
}

// The ERRNO argument of fail and gone.
std::optional<std::string> parse_rule_errno(const std::string &name, Rule *rule) {
    rule->error = parse_errno(name);
    if (rule->error == 0) return "unknown errno '" + name + "'";
    return std::nullopt;
}

// ACTION and its argument; `next` moves past the argument.
std::optional<std::string> parse_action(const std::vector<std::string> &fields, size_t *next,
                                        Rule *rule) {
    const std::string &action = fields[2];
    const bool has_argument = fields.size() > *next && fields[*next].find('=') == std::string::npos;
    if (action == "echo") {
        rule->action = Action::kEcho;
        if (rule->event == Event::kOpen)
            return "echo has nothing to echo at an open: use reply HEX";
    } else if (action == "silent") {
        rule->action = Action::kSilent;
    } else if (action == "reply") {
        rule->action = Action::kReply;
        if (!has_argument) return "reply needs the response bytes in hex";
        const std::string &hex = fields[(*next)++];
        std::string error;
        if (!tarnel_text::parse_hex(hex, &rule->reply, &error)) {
            return "reply " + hex + ": " + error;
        }
        if (rule->reply.empty()) return "reply needs at least one byte";
        if (rule->reply.size() > TARNEL_WIRE_RESPONSE_SIZE) {
            return "reply of " + std::to_string(rule->reply.size()) +
                   " bytes exceeds the 532-byte response";
        }
    } else if (action == "fail") {
        rule->action = Action::kFail;
        if (!has_argument) return "fail needs an errno, by name (EIO) or number";
        return parse_rule_errno(fields[(*next)++], rule);
    } else if (action == "gone") {
        rule->action = Action::kGone;
        if (has_argument) return parse_rule_errno(fields[(*next)++], rule);
    } else {
        return "unknown action '" + action + "' (echo, reply, silent, fail or gone)";
    }
    return std::nullopt;
}

// One OPTION=VALUE field.
std::optional<std::string> parse_option(const std::string &option, Rule *rule, Given *given) {
    size_t equals = option.find('=');
    if (equals == std::string::npos) {
        return "unexpected '" + option + "': options are written OPTION=VALUE";
    }
    std::string key = option.substr(0, equals);
    std::string value = option.substr(equals + 1);
    bool *seen = nullptr;
    uint64_t min = 0;
    uint64_t max = 0;
    if (key == "delay") {
        seen = &given->delay;
        max = kMaxDelayMs;
    } else if (key == "repeat") {
        seen = &given->repeat;
        min = 1;
        max = kMaxRepeat;
    } else if (key == "interval") {
        seen = &given->interval;
        max = kMaxDelayMs;
    } else if (key == "times") {
        if (rule->times) return "times= is given twice";
        if (rule->event == Event::kOpen) {
            return "times= counts within a connection, and an open starts one";
        }
        min = 1;
        max = UINT64_MAX;
    } else if (key == "held") {
        if (rule->event != Event::kOpen) return "held= bounds the device, at its open only";
        seen = &given->held;
        min = 1;
        max = kMaxHeld;
    } else {
        return "unknown option '" + key + "' (delay, repeat, interval, times or held)";
    }
    if (seen != nullptr && *seen) return key + "= is given twice";
    if (seen != nullptr) *seen = true;
    uint64_t parsed = 0;
    if (!parse_number(value, max, &parsed) || parsed < min) {
        return key + "=" + value + ": expected a number from " + std::to_string(min) + " to " +
               std::to_string(max);
    }
    if (key == "delay") rule->delay_ms = static_cast<uint32_t>(parsed);
    if (key == "repeat") rule->repeat = static_cast<uint32_t>(parsed);
    if (key == "interval") rule->interval_ms = static_cast<uint32_t>(parsed);
    if (key == "times") rule->times = parsed;
    if (key == "held") rule->held = static_cast<uint32_t>(parsed);
    return std::nullopt;
}

// Fills `rule` from one line's fields; on failure the reason.
std::optional<std::string> parse_rule(const std::vector<std::string> &fields, Rule *rule) {
    if (fields.size() < 3) {
        return "expected SERVICE WHAT ACTION, found " + std::to_string(fields.size()) +
               (fields.size() == 1 ? " field" : " fields");
    }
    if (!parse_service(fields[0], &rule->service)) {
        return "unknown service '" + fields[0] + "' (" + service_choices() + ")";
    }
    if (auto reason = parse_what(fields[1], rule)) return reason;
    size_t next = 3;
    if (auto reason = parse_action(fields, &next, rule)) return reason;
    Given given;
    for (; next < fields.size(); ++next) {
        if (auto reason = parse_option(fields[next], rule, &given)) return reason;
    }

    bool answers = rule->action == Action::kEcho || rule->action == Action::kReply;
    if (given.delay && rule->action == Action::kSilent) {
        return "delay= has nothing to delay: silent answers nothing";
    }
    if ((given.repeat || given.interval) && !answers) {
        return std::string("repeat= and interval= are for echo and reply, not ") +
               action_name(rule->action);
    }
    if (given.interval && rule->repeat < 2) return "interval= needs repeat= of 2 or more";
    return std::nullopt;
}

}  // namespace

int parse_errno(const std::string &text) {
    uint64_t number = 0;
    if (parse_number(text, kMaxErrno, &number)) return static_cast<int>(number);
    for (int error = 1; error <= kMaxErrno; ++error) {
        const char *name = strerrorname_np(error);
        if (name != nullptr && text == name) return error;
    }
    return 0;
}

bool Rules::parse(const std::string &text, std::string *error) {
    std::vector<Rule> rules;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::vector<std::string> fields = fields_of(line);
        if (fields.empty()) continue;
        Rule rule;
        rule.line = number;
        if (auto reason = parse_rule(fields, &rule)) {
            *error = "line " + std::to_string(number) + ": " + *reason;
            return false;
        }
        rules.push_back(std::move(rule));
    }
    rules_ = std::move(rules);
    // The first open rule is the one every open takes.
    held_ = kMaxHeld;
    for (const Rule &rule : rules_) {
        if (rule.event != Event::kOpen) continue;
        if (rule.held != 0) held_ = rule.held;
        break;
    }
    return true;
}

bool Rules::load(const std::string &path, std::string *error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "rules file " + path + ": cannot be read: " + tarnel_text::error_text(errno);
        return false;
    }
    std::string text;
    char chunk[kReadChunkSize];
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
        if (text.size() > kMaxRulesFileSize) {
            *error = "rules file " + path + ": larger than 1 MiB";
            return false;
        }
    }
    if (file.bad()) {
        *error = "rules file " + path + ": cannot be read: " + tarnel_text::error_text(errno);
        return false;
    }
    std::string reason;
    if (!parse(text, &reason)) {
        *error = "rules file " + path + ", " + reason;
        return false;
    }
    return true;
}

Decision Rules::decide(Event event, int32_t service, uint32_t command) const {
    for (const Rule &rule : rules_) {
        if (rule.event != event) continue;
        if (event != Event::kOpen && rule.service && *rule.service != service) continue;
        if (event == Event::kRequest && rule.command && *rule.command != command) continue;
        if (rule.times && rule.used->fetch_add(1, std::memory_order_relaxed) >= *rule.times) {
            continue;
        }
        return {rule.action, &rule};
    }
    return {event == Event::kRequest ? Action::kEcho : Action::kSilent, nullptr};
}

}  // namespace tarnel_emulator

// SPDX-License-Identifier: Apache-2.0
// The emulator's rules files: text a person writes, read at each open of the
// device by whatever program preloads the emulator.
//
// Holds for every input:
// - the text loads from a file exactly when it parses, and a refusal reads
//   "rules file F, line N: REASON", N a line of the file, REASON one line;
// - the reason belongs to that line: the line alone is refused for the same
//   reason, and the lines before it load;
// - a loaded rule set has one rule for each line with fields, in order, and
//   each rule's values lie in their documented ranges and fit its action.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "check.h"
#include "rules.h"
#include "wire.h"

namespace {

using tarnel_emulator::Action;
using tarnel_emulator::Event;
using tarnel_emulator::Rules;

// The lines of the text, as the rules file counts them (a last line without
// its newline is one).
class Lines {
  public:
    explicit Lines(const std::string &text) : text_(text) {
        for (size_t at = 0; at < text.size();) {
            starts_.push_back(at);
            const size_t nl = text.find('\n', at);
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
    }
    size_t count() const { return starts_.size(); }
    std::string line(size_t number) const {  // from 1
        const size_t start = starts_[number - 1];
        const size_t nl = text_.find('\n', start);
        return text_.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    }
    std::string before(size_t number) const {
        return text_.substr(0, number > count() ? text_.size() : starts_[number - 1]);
    }
    // Lines that hold a field once the comment is cut off.
    size_t with_fields() const {
        size_t with = 0;
        for (size_t n = 1; n <= count(); ++n) {
            const std::string text = line(n);
            const std::string fields = text.substr(0, text.find('#'));
            if (fields.find_first_not_of(" \t\r\v\f") != std::string::npos) ++with;
        }
        return with;
    }

  private:
    const std::string &text_;
    std::vector<size_t> starts_;
};

// The file the text is loaded from: one a run, in a folder of its own that
// goes when the run ends (libFuzzer ends a run with exit()).
char scratch_folder[] = "/tmp/tarnel-fuzz-rules-XXXXXX";

const std::string &scratch_path() {
    static const std::string path = [] {
        FUZZ_CHECK(mkdtemp(scratch_folder) != nullptr, "a scratch folder");
        (void)atexit([] {
            // Not through `path`: statics are gone by the time this runs.
            (void)unlink((std::string(scratch_folder) + "/fuzz.rules").c_str());
            (void)rmdir(scratch_folder);
        });
        return std::string(scratch_folder) + "/fuzz.rules";
    }();
    return path;
}

// A service of the device: an id of wire::kServices.
bool is_service(int32_t id) {
    for (const wire::Service &service : wire::kServices) {
        if (service.id == id) return true;
    }
    return false;
}

void check_rule(const tarnel_emulator::Rule &rule) {
    const std::string at = "rule of line " + std::to_string(rule.line);
    FUZZ_CHECK(rule.delay_ms <= tarnel_emulator::kMaxDelayMs, at);
    FUZZ_CHECK(rule.interval_ms <= tarnel_emulator::kMaxDelayMs, at);
    FUZZ_CHECK(rule.repeat >= 1 && rule.repeat <= tarnel_emulator::kMaxRepeat, at);
    FUZZ_CHECK(!rule.times || *rule.times >= 1, at);
    FUZZ_CHECK(rule.interval_ms == 0 || rule.repeat >= 2, at);
    FUZZ_CHECK(!rule.service || is_service(*rule.service), at);
    FUZZ_CHECK(!rule.command || rule.event == Event::kRequest, at);
    FUZZ_CHECK(rule.event != Event::kOpen || (!rule.service && !rule.times), at);
    FUZZ_CHECK(rule.event != Event::kOpen || rule.action != Action::kEcho, at);
    FUZZ_CHECK((rule.action == Action::kReply) == !rule.reply.empty(), at);
    FUZZ_CHECK(rule.reply.size() <= 532, at);
    // fail takes an errno; gone may (the error its reads then fail with).
    FUZZ_CHECK(rule.action != Action::kFail || rule.error != 0, at);
    FUZZ_CHECK(rule.error == 0 || rule.action == Action::kFail || rule.action == Action::kGone, at);
    FUZZ_CHECK(rule.error >= 0 && rule.error <= 4095, at);
    const bool answers = rule.action == Action::kEcho || rule.action == Action::kReply;
    FUZZ_CHECK(answers || rule.repeat == 1, at);
    FUZZ_CHECK(rule.action != Action::kSilent || rule.delay_ms == 0, at);
    FUZZ_CHECK(rule.used->load() == 0, at);  // nothing decided yet
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Rules rules;
    std::string error;
    const bool parsed = rules.parse(text, &error);

    { std::ofstream(scratch_path(), std::ios::binary | std::ios::trunc) << text; }
    Rules loaded;
    std::string load_error;
    const bool read = loaded.load(scratch_path(), &load_error);
    FUZZ_CHECK(read == parsed, load_error);
    const Lines lines(text);

    if (!parsed) {
        FUZZ_CHECK(load_error == "rules file " + scratch_path() + ", " + error, load_error);
        FUZZ_CHECK(error.find('\n') == std::string::npos, error);
        FUZZ_CHECK(error.compare(0, 5, "line ") == 0, error);
        const size_t colon = error.find(": ");
        FUZZ_CHECK(colon != std::string::npos && colon + 2 < error.size(), error);
        const std::string number = error.substr(5, colon - 5);
        FUZZ_CHECK(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
                           number[0] != '0',
                   error);
        const size_t line = std::stoul(number);
        FUZZ_CHECK(line >= 1 && line <= lines.count(), error);
        const std::string reason = error.substr(colon + 2);

        Rules alone;
        std::string alone_error;
        FUZZ_CHECK(!alone.parse(lines.line(line), &alone_error), "line alone loads: " + error);
        FUZZ_CHECK(alone_error == "line 1: " + reason, alone_error + " / " + error);
        Rules earlier;
        std::string earlier_error;
        FUZZ_CHECK(earlier.parse(lines.before(line), &earlier_error), earlier_error);
        FUZZ_CHECK(rules.size() == 0, "a refused text keeps no rules");
        return 0;
    }

    FUZZ_CHECK(rules.size() == lines.with_fields() && loaded.size() == rules.size(),
               std::to_string(rules.size()) + " rules");
    int last_line = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        const tarnel_emulator::Rule &rule = rules.at(i);
        FUZZ_CHECK(rule.line > last_line && static_cast<size_t>(rule.line) <= lines.count(),
                   "line " + std::to_string(rule.line));
        last_line = rule.line;
        check_rule(rule);
    }
    return 0;
}

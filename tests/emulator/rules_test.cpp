// SPDX-License-Identifier: Apache-2.0
// The emulator's rules file: what each line means, which rule decides, and
// the reason given for every line it refuses.
#include "rules.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

namespace {

using tarnel_emulator::Action;
using tarnel_emulator::Event;
using tarnel_emulator::Rules;

constexpr int32_t kZal = 0;
constexpr int32_t kQen = 1;

Rules parsed(const std::string &text) {
    Rules rules;
    std::string error;
    EXPECT_TRUE(rules.parse(text, &error)) << error;
    return rules;
}

// The line of the rule that decides, 0 for the default.
int line_of(const Rules &rules, Event event, int32_t service, uint32_t command) {
    auto decision = rules.decide(event, service, command);
    return decision.rule == nullptr ? 0 : decision.rule->line;
}

TEST(Rules, FirstMatchingRuleDecidesAndDefaultsFillTheRest) {
    Rules rules =
            parsed("# a comment, then a blank line\n"
                   "\n"
                   "ZAL 0x10 reply 0102 delay=5 repeat=2 interval=7  # trailing comment\n"
                   "1   16   fail EIO\n"
                   "*   16   silent\n"
                   "QEN register fail 16\n"
                   "*   *    echo delay=3\n"
                   "*   open reply ff\n");
    EXPECT_EQ(6u, rules.size());

    auto first = rules.decide(Event::kRequest, kZal, 0x10);
    ASSERT_NE(nullptr, first.rule);
    EXPECT_EQ(Action::kReply, first.action);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), first.rule->reply);
    EXPECT_EQ(5u, first.rule->delay_ms);
    EXPECT_EQ(2u, first.rule->repeat);
    EXPECT_EQ(7u, first.rule->interval_ms);

    auto qen = rules.decide(Event::kRequest, kQen, 16);
    EXPECT_EQ(Action::kFail, qen.action);
    EXPECT_EQ(EIO, qen.rule->error);
    EXPECT_EQ(4, qen.rule->line);

    // A command rule never catches a registration, nor a registration rule a
    // request; "*" as WHAT is any request.
    EXPECT_EQ(6, line_of(rules, Event::kRegister, kQen, 0));
    EXPECT_EQ(EBUSY, rules.decide(Event::kRegister, kQen, 0).rule->error);
    EXPECT_EQ(0, line_of(rules, Event::kRegister, kZal, 0));
    EXPECT_EQ(Action::kSilent, rules.decide(Event::kRegister, kZal, 0).action);
    EXPECT_EQ(7, line_of(rules, Event::kRequest, kZal, 17));
    EXPECT_EQ(8, line_of(rules, Event::kOpen, 0, 0));

    Rules none = parsed("");
    EXPECT_EQ(Action::kEcho, none.decide(Event::kRequest, kZal, 1).action);
    EXPECT_EQ(Action::kSilent, none.decide(Event::kRegister, kZal, 0).action);
    EXPECT_EQ(Action::kSilent, none.decide(Event::kOpen, 0, 0).action);
}

TEST(Rules, TimesLetsLaterMessagesFallThrough) {
    Rules rules =
            parsed("ZAL 1 fail EAGAIN times=2\n"
                   "ZAL * reply aa times=1\n");
    EXPECT_EQ(1, line_of(rules, Event::kRequest, kZal, 1));
    // Another command matches only the second rule, and uses it up.
    EXPECT_EQ(2, line_of(rules, Event::kRequest, kZal, 2));
    EXPECT_EQ(1, line_of(rules, Event::kRequest, kZal, 1));
    EXPECT_EQ(0, line_of(rules, Event::kRequest, kZal, 1));
    EXPECT_EQ(Action::kEcho, rules.decide(Event::kRequest, kZal, 1).action);
    EXPECT_EQ(0, line_of(rules, Event::kRequest, kZal, 2));
}

// The bound is the open's: the first open rule's held=, or the driver's.
TEST(Rules, HeldComesFromTheRuleOfTheOpen) {
    EXPECT_EQ(1024U, parsed("").held());
    EXPECT_EQ(8U, parsed("ZAL 1 echo\n* open silent held=8\n* open fail EIO held=2\n").held());
    EXPECT_EQ(1024U, parsed("* open reply 00\n* open silent held=8\n").held());
}

TEST(Rules, RefusesABadLineWithItsNumberAndReason) {
    struct Case {
        const char *line;
        const char *reason;
    } cases[] = {
            {"ZAL 1", "expected SERVICE WHAT ACTION, found 2 fields"},
            {"ZAL", "expected SERVICE WHAT ACTION, found 1 field"},
            {"FOO 1 echo", "unknown service 'FOO' (ZAL, QEN, 0, 1 or *)"},
            {"zal 1 echo", "unknown service 'zal' (ZAL, QEN, 0, 1 or *)"},
            {"2 1 echo", "unknown service '2' (ZAL, QEN, 0, 1 or *)"},
            {"ZAL 0x1g echo", "bad WHAT '0x1g' (a 32-bit command number, *, register or open)"},
            {"ZAL 4294967296 echo",
             "bad WHAT '4294967296' (a 32-bit command number, *, register or open)"},
            {"ZAL -1 echo", "bad WHAT '-1' (a 32-bit command number, *, register or open)"},
            {"ZAL open reply 00", "an open is not for one service: write * as SERVICE"},
            {"ZAL 1 bounce", "unknown action 'bounce' (echo, reply, silent, fail or gone)"},
            {"ZAL 1 gone EFOO", "unknown errno 'EFOO'"},
            {"ZAL 1 gone repeat=2", "repeat= and interval= are for echo and reply, not gone"},
            {"* open echo", "echo has nothing to echo at an open: use reply HEX"},
            {"ZAL 1 reply", "reply needs the response bytes in hex"},
            {"ZAL 1 reply delay=5", "reply needs the response bytes in hex"},
            {"ZAL 1 reply abc", "reply abc: odd number of hex digits (3): each byte takes two"},
            {"ZAL 1 reply 0xab", "reply 0xab: 'x' at position 2 is not a hex digit"},
            {"ZAL 1 fail", "fail needs an errno, by name (EIO) or number"},
            {"ZAL 1 fail EFOO", "unknown errno 'EFOO'"},
            {"ZAL 1 fail 0", "unknown errno '0'"},
            {"ZAL 1 echo 5", "unexpected '5': options are written OPTION=VALUE"},
            {"ZAL 1 echo wait=5", "unknown option 'wait' (delay, repeat, interval, times or held)"},
            {"ZAL 1 echo delay=5 delay=6", "delay= is given twice"},
            {"ZAL 1 echo times=1 times=2", "times= is given twice"},
            {"ZAL 1 echo delay=600001", "delay=600001: expected a number from 0 to 600000"},
            {"ZAL 1 echo delay=", "delay=: expected a number from 0 to 600000"},
            {"ZAL 1 echo repeat=0", "repeat=0: expected a number from 1 to 1000"},
            {"ZAL 1 echo repeat=1001", "repeat=1001: expected a number from 1 to 1000"},
            {"ZAL 1 echo times=0", "times=0: expected a number from 1 to 18446744073709551615"},
            {"ZAL 1 silent delay=5", "delay= has nothing to delay: silent answers nothing"},
            {"ZAL 1 fail EIO repeat=2", "repeat= and interval= are for echo and reply, not fail"},
            {"ZAL 1 silent interval=2", "repeat= and interval= are for echo and reply, not silent"},
            {"ZAL 1 echo interval=5", "interval= needs repeat= of 2 or more"},
            {"* open reply 00 times=1",
             "times= counts within a connection, and an open starts one"},
            {"ZAL 1 echo held=4", "held= bounds the device, at its open only"},
            {"* open silent held=0", "held=0: expected a number from 1 to 1024"},
            {"* open silent held=1025", "held=1025: expected a number from 1 to 1024"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Rules rules;
        std::string error;
        // The bad line is the third; the good one before it is not taken.
        std::string text = std::string("# header\nZAL 1 echo\n") + c.line + "\nQEN 2 echo\n";
        EXPECT_FALSE(rules.parse(text, &error));
        EXPECT_EQ(std::string("line 3: ") + c.reason, error);
    }

    std::string long_reply = "ZAL 1 reply " + std::string(533 * 2, 'a');
    Rules rules;
    std::string error;
    EXPECT_FALSE(rules.parse(long_reply, &error));
    EXPECT_EQ("line 1: reply of 533 bytes exceeds the 532-byte response", error);
    EXPECT_TRUE(rules.parse("ZAL 1 reply " + std::string(532 * 2, 'a'), &error)) << error;
}

TEST(Rules, LoadNamesTheFileInEveryError) {
    Rules rules;
    std::string error;
    EXPECT_FALSE(rules.load("/nonexistent/rules", &error));
    EXPECT_EQ("rules file /nonexistent/rules: cannot be read: No such file or directory", error);

    char path[] = "/tmp/tarnel-rules-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "ZAL 1 echo\nQEN 2 fail ENOPE\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof(text) - 1), write(fd, text, sizeof(text) - 1));
    close(fd);
    EXPECT_FALSE(rules.load(path, &error));
    EXPECT_EQ(std::string("rules file ") + path + ", line 2: unknown errno 'ENOPE'", error);
    unlink(path);
}

}  // namespace

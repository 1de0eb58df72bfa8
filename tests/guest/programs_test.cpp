// SPDX-License-Identifier: Apache-2.0
// The tarnel tool and the example program against the kernel driver: the same
// output as under the device emulator (both run here, one after the other),
// and the demo's request as the driver received it beside the message the
// emulator's trace shows.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "control.h"
#include "subprocess.h"
#include "support.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using guest::Bytes;
using subprocess::Result;

const std::string kTool = TARNEL_TOOL_PATH;
const std::string kExample = TARNEL_EXAMPLE_PATH;

// The demo's request (scripts/demo): "Hello, tarnel" to ZAL.
const std::vector<std::string> kDemo = {
        "send",    "ZAL",   "--command", "0x10",
        "--words", "1,2,3", "--payload", "48656c6c6f2c207461726e656c"};

enum class On { emulator, driver };

Result run(std::vector<std::string> argv, On on, std::map<std::string, std::string> env = {}) {
    subprocess::Options options;
    options.env = std::move(env);
#if defined(TARNEL_EMULATOR_PATH)
    options.env["LD_PRELOAD"] = on == On::emulator ? TARNEL_EMULATOR_PATH : "";
#else
    options.env["LD_PRELOAD"] = "";
#endif
    options.env["TARNEL_EMULATOR_RULES"] = "";
    if (!options.env.count("TARNEL_EMULATOR_TRACE")) options.env["TARNEL_EMULATOR_TRACE"] = "";
    return subprocess::run(argv, options);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The tool's times (UTC, to the microsecond) differ from run to run.
std::string mask_times(const std::string &text) {
    static const std::regex time(
            "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"
            "\\.[0-9]{6}Z");
    return std::regex_replace(text, time, "TIME");
}

// The bytes of a hex dump in the emulator's trace ("OFFSET  hex ...  |text|",
// "*" for repeated lines, the length last), from the line after `heading`.
Bytes from_trace(const std::string &trace, const std::string &heading) {
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line) && line.find(heading) == std::string::npos) {
    }
    static const std::regex row("tarnel-emulator: +([0-9a-f]{8})((?:  ?[0-9a-f]{2})*).*");
    Bytes bytes, last_row;
    bool repeat = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (line == "tarnel-emulator:   *") {
            repeat = true;
            continue;
        }
        if (!std::regex_match(line, m, row)) break;
        size_t offset = std::stoul(m[1], nullptr, 16);
        while (repeat && bytes.size() < offset)
            bytes.insert(bytes.end(), last_row.begin(), last_row.end());
        repeat = false;
        std::istringstream hex(m[2]);
        last_row.clear();
        for (std::string b; hex >> b;)
            last_row.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
        if (last_row.empty()) break;  // the closing length
        bytes.insert(bytes.end(), last_row.begin(), last_row.end());
    }
    return bytes;
}

class Programs : public guest::DriverTest {};

TEST_F(Programs, ToolShowsWhatItShowsUnderTheEmulator) {
#if !defined(TARNEL_EMULATOR_PATH)
    GTEST_SKIP() << "no emulator in this build to compare with";
#endif
    const std::vector<std::string> runs[] = {
            with(kDemo, {"--count", "1"}),
            with(kDemo, {"--count", "1", "--json"}),
            with(kDemo, {"--count", "1", "--full"}),
            {"send", "QEN", "--command", "7", "--payload", std::string(2000, 'e'), "--count", "1"},
            {"register", "qen", "--word", "7", "--byte", "255"},
    };
    for (const std::vector<std::string> &args : runs) {
        std::string shown;
        for (const std::string &a : args) shown += " " + a.substr(0, 40);
        SCOPED_TRACE("tarnel" + shown);
        Result emulated = run(with({kTool}, args), On::emulator);
        Result driven = run(with({kTool}, args), On::driver);
        EXPECT_EQ(0, emulated.exit_code) << emulated.err;
        EXPECT_EQ(0, driven.exit_code) << driven.err;
        EXPECT_EQ("", driven.err);
        EXPECT_FALSE(driven.out.empty());
        EXPECT_EQ(mask_times(emulated.out), mask_times(driven.out));
        if (&args == &runs[0])
            printf("through the driver:\n$ tarnel%s\n%s", shown.c_str(), driven.out.c_str());
    }
}

TEST_F(Programs, ExampleShowsWhatItShowsUnderTheEmulator) {
#if !defined(TARNEL_EMULATOR_PATH)
    GTEST_SKIP() << "no emulator in this build to compare with";
#endif
    Result emulated = run({kExample}, On::emulator);
    Result driven = run({kExample}, On::driver);
    EXPECT_EQ(0, emulated.exit_code) << emulated.err;
    EXPECT_EQ(0, driven.exit_code) << driven.err;
    EXPECT_EQ("", driven.err);
    EXPECT_EQ(emulated.out, driven.out);
    EXPECT_NE(std::string::npos, driven.out.find("registered with ZAL, handle 0\n")) << driven.out;
}

// The demo's message as the driver logged it, byte for byte what the
// emulator's trace shows for the same command.
TEST_F(Programs, DemoRequestReachesTheDriverAsTheEmulatorTracesIt) {
    const Bytes expected =
            wire::request("ZAL", 1, 2, 3, 0x10,
                          {'H', 'e', 'l', 'l', 'o', ',', ' ', 't', 'a', 'r', 'n', 'e', 'l'});
    // The tool keeps its connection open while it waits: the log is read then.
    Result driven;
    std::thread tool([&] {
        driven = run(with({kTool}, with(kDemo, {"--count", "0", "--wait", "3"})), On::driver);
    });
    std::optional<std::vector<control::Message>> messages;
    bool seen = control::wait_for([&](const control::Snapshot &s) {
        for (const control::File &f : s.files) {
            if (f["messages"] >= 1) {
                messages = control::dump(f.id);
                return true;
            }
        }
        return false;
    });
    tool.join();
    ASSERT_TRUE(seen) << "the tool's message never reached the driver";
    EXPECT_EQ(0, driven.exit_code) << driven.err;
    ASSERT_TRUE(messages);
    ASSERT_EQ(1u, messages->size());
    EXPECT_EQ(expected, (*messages)[0].bytes);
    printf("the demo's request as the driver received it:\nmessage %u %zu %s\n",
           (*messages)[0].sequence, (*messages)[0].bytes.size(),
           wire::hex((*messages)[0].bytes).c_str());

#if defined(TARNEL_EMULATOR_PATH)
    Result traced = run(with({kTool}, with(kDemo, {"--count", "1"})), On::emulator,
                        {{"TARNEL_EMULATOR_TRACE", "1"}});
    EXPECT_EQ(0, traced.exit_code) << traced.err;
    EXPECT_EQ(expected, from_trace(traced.err, "device 1: request to ZAL")) << traced.err;
#endif
}

}  // namespace

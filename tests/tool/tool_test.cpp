// SPDX-License-Identifier: Apache-2.0
// The tarnel tool, run as a person would run it: under the device emulator,
// with and without rules, and with every kind of mistake on its command line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "subprocess.h"
#include "wire.h"

namespace {

using subprocess::lines;
using subprocess::Result;
using wire::Bytes;

const std::string kTool = TARNEL_TOOL_PATH;
const std::string kEmulator = TARNEL_EMULATOR_PATH;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

#define EXPECT_CONTAINS(text, part) EXPECT_PRED2(contains, text, part)

struct Call {
    Call(std::vector<std::string> args_, std::optional<std::string> rules_ = std::nullopt,
         bool emulated_ = true, std::optional<std::string> input_ = std::nullopt,
         std::map<std::string, std::string> env_ = {})
        : args(std::move(args_)),
          rules(std::move(rules_)),
          emulated(emulated_),
          input(std::move(input_)),
          env(std::move(env_)) {}
    std::vector<std::string> args;
    std::optional<std::string> rules;  // the rules file's text
    bool emulated;
    std::optional<std::string> input;
    std::map<std::string, std::string> env;
};

class Tool : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string &path : files_) unlink(path.c_str());
    }

    std::string file(const std::string &text) {
        char path[] = "/tmp/tarnel-tool-test-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        std::ofstream(path, std::ios::binary) << text;
        files_.push_back(path);
        return path;
    }

    Result tarnel(const Call &run) {
        subprocess::Options options;
        options.env = run.env;
        options.env["LD_PRELOAD"] = run.emulated ? kEmulator : "";
        if (run.rules) {
            options.env["TARNEL_EMULATOR_RULES"] = file(*run.rules);
        } else if (!options.env.count("TARNEL_EMULATOR_RULES")) {
            options.env["TARNEL_EMULATOR_RULES"] = "";
        }
        if (!options.env.count("TARNEL_EMULATOR_TRACE")) options.env["TARNEL_EMULATOR_TRACE"] = "";
        options.input = run.input;
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        Result result = subprocess::run(argv, options);
        EXPECT_FALSE(result.timed_out) << "tarnel hung";
        // Under a sanitizer preset the child's own reports fail the test.
        EXPECT_FALSE(contains(result.err, "Sanitizer") || contains(result.err, "runtime error:"))
                << result.err;
        return result;
    }

    Result tarnel(const std::vector<std::string> &args) { return tarnel(Call{args}); }

  private:
    std::vector<std::string> files_;
};

TEST_F(Tool, SendShowsItsRequestAndTheEcho) {
    Result r = tarnel(
            {"send", "ZAL", "--command", "0x10", "--words", "1,2,0xffffffff", "--payload", "abCD"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.err);
    auto out = lines(r.out);
    std::vector<std::string> expected_dump = {
            "00000000  45 43 48 4f 66 00 00 00  02 00 00 00 01 00 00 00  |ECHOf...........|",
            "00000010  5a 41 4c 00 00 00 00 00  00 00 00 00 00 00 00 00  |ZAL.............|",
            "00000020  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|",
            "*",
            "00000050  01 00 00 00 02 00 00 00  ff ff ff ff 10 00 00 00  |................|",
            "00000060  02 00 00 00 ab cd                                 |......|",
            "00000066",
    };
    ASSERT_EQ(3 + expected_dump.size(), out.size()) << r.out;
    EXPECT_EQ(
            "sent request to ZAL (service 0): command 0x10, words 0x1 0x2 0xffffffff, payload 2 "
            "bytes: abcd",
            out[0]);
    EXPECT_TRUE(std::regex_match(
            out[1],
            std::regex("response 1 at 20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                       "[0-6][0-9]\\.[0-9]{6}Z: echo of request #1 to ZAL: command 0x10, "
                       "words 0x1 0x2 0xffffffff, payload 2 bytes \\(2 echoed\\)")))
            << out[1];
    EXPECT_EQ("  102 of the 532-byte buffer, as the echo header's length field gives", out[2]);
    EXPECT_EQ(expected_dump, std::vector<std::string>(out.begin() + 3, out.end()));

    // The same as JSON, and with the emulator's trace of the message it took.
    r = tarnel(Call{{"send", "qen", "--command", "7", "--payload", "00ff", "--json"},
                    {},
                    true,
                    {},
                    {{"TARNEL_EMULATOR_TRACE", "1"}}});
    ASSERT_EQ(0, r.exit_code) << r.err;
    out = lines(r.out);
    ASSERT_EQ(2u, out.size()) << r.out;
    EXPECT_EQ(
            "{\"event\":\"sent\",\"service\":\"QEN\",\"service_id\":1,\"command\":7,\"words\":[0,0,"
            "0],\"payload_size\":2,\"payload\":\"00ff\"}",
            out[0]);
    const std::string echo = wire::hex(wire::echo(1, "QEN", 0, 0, 0, 7, {0x00, 0xff}));
    EXPECT_CONTAINS(out[1], "{\"event\":\"response\",\"index\":1,\"time\":\"");
    EXPECT_CONTAINS(out[1],
                    "\"buffer_size\":532,\"shown\":102,\"shown_by\":\"echo length\","
                    "\"data\":\"" +
                            echo +
                            "\",\"echo\":{\"cmd_type\":2,\"sequence\":1,"
                            "\"service\":\"QEN\",\"words\":[0,0,0],\"command\":7,"
                            "\"payload_size\":2,\"payload\":\"00ff\"}}");
    EXPECT_CONTAINS(r.err,
                    "tarnel-emulator: device 1: request to QEN: command 0x7, words 0x0 0x0 "
                    "0x0, payload 2 bytes; 90 bytes; answer: echo (default)\n");
    EXPECT_CONTAINS(r.err, "tarnel-emulator:   00000000  02 00 00 00 51 45 4e 00");
    // command, payload_size, payload; the name's bytes after its NUL carry no
    // meaning, and the library leaves them as they are.
    EXPECT_CONTAINS(r.err,
                    "tarnel-emulator:   00000050  07 00 00 00 02 00 00 00  00 ff"
                    "                    |..........|\n");
    EXPECT_CONTAINS(r.err, "tarnel-emulator: device 1: response of 102 bytes:\n");

    // --full shows the whole buffer, past the echo.
    r = tarnel({"send", "ZAL", "--command", "1", "--full", "--json"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_CONTAINS(r.out, "\"shown\":532,\"shown_by\":\"--full\",\"data\":\"4543484f64000000");
}

TEST_F(Tool, SendCarriesTheLargestPayloadAndRefusesOneByteMore) {
    const Bytes largest = wire::pattern(65451, 1);
    const std::string largest_text(largest.begin(), largest.end());
    const std::string echo =
            wire::hex(wire::echo(1, "ZAL", 0, 0, 0, 5, largest));  // cut to 532 bytes
    for (const std::string source : {"file", "stdin"}) {
        SCOPED_TRACE(source);
        Call run{{"send", "ZAL", "--command", "5", "--json", "--payload-file"}};
        if (source == "file") {
            run.args.push_back(file(largest_text));
        } else {
            run.args.push_back("-");
            run.input = largest_text;
        }
        Result r = tarnel(run);
        ASSERT_EQ(0, r.exit_code) << r.err;
        auto out = lines(r.out);
        ASSERT_EQ(2u, out.size());
        EXPECT_CONTAINS(out[0], "\"payload_size\":65451,");
        EXPECT_CONTAINS(out[1],
                        "\"shown\":532,\"shown_by\":\"echo length\",\"data\":\"" + echo + "\"");
        EXPECT_CONTAINS(out[1], "\"payload_size\":65451,");
    }

    Result r =
            tarnel({"send", "ZAL", "--command", "5", "--payload-file", file(largest_text + "x")});
    EXPECT_EQ(65, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_CONTAINS(r.err, ": more than 65451 bytes; one request carries at most 65451\n");
    r = tarnel({"send", "ZAL", "--command", "5", "--payload", std::string(65452 * 2, 'a')});
    EXPECT_EQ(65, r.exit_code);
    EXPECT_EQ("tarnel: --payload holds 65452 bytes; one request carries at most 65451\n", r.err);
}

TEST_F(Tool, RegisterPrintsTheHandleAndAnyResponse) {
    struct Case {
        const char *service;
        const char *line;
    } cases[] = {
            {"ZAL", "registered with ZAL (service 0): handle 0; reg_word 0x7, reg_byte 0xff"},
            {"qen", "registered with QEN (service 1): handle 1; reg_word 0x7, reg_byte 0xff"},
            {"1", "registered with QEN (service 1): handle 1; reg_word 0x7, reg_byte 0xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.service);
        Result r = tarnel({"register", c.service, "--word", "7", "--byte", "0xff"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(std::string(c.line) + "\n", r.out);
        EXPECT_EQ("", r.err);
    }

    // A registration gets no answer by default; a rule makes it echo.
    Result r = tarnel(Call{{"register", "QEN", "--word", "0x01020304", "--byte", "9", "--wait", "5",
                            "--count", "1", "--json"},
                           "QEN register echo\n"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(2u, out.size()) << r.out;
    EXPECT_EQ(
            "{\"event\":\"registered\",\"service\":\"QEN\",\"service_id\":1,\"reg_word\":16909060,"
            "\"reg_byte\":9,\"handle\":1}",
            out[0]);
    EXPECT_CONTAINS(out[1], "\"shown\":100,");
    EXPECT_CONTAINS(out[1],
                    "\"echo\":{\"cmd_type\":1,\"sequence\":1,\"service\":\"QEN\","
                    "\"words\":[16909060,9,0],\"command\":0,\"payload_size\":0,"
                    "\"payload\":\"\"}");
}

TEST_F(Tool, ListenShowsResponsesUntilItsCountOrTimeout) {
    const std::string rules = "* open reply 0102 repeat=3 interval=20\n";
    Result r = tarnel(Call{{"listen", "--count", "3", "--timeout", "20", "--json"}, rules});
    ASSERT_EQ(0, r.exit_code) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(3u, out.size()) << r.out;
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_CONTAINS(out[i], "{\"event\":\"response\",\"index\":" + std::to_string(i + 1));
        // Not an echo: all of the buffer, which starts with the reply.
        EXPECT_CONTAINS(out[i], "\"shown\":532,\"shown_by\":\"whole buffer\",\"data\":\"0102");
        EXPECT_FALSE(contains(out[i], "\"echo\""));
    }

    r = tarnel(Call{{"listen", "--count", "1"}, rules});
    ASSERT_EQ(0, r.exit_code) << r.err;
    out = lines(r.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_TRUE(std::regex_match(out[0], std::regex("response 1 at [-0-9T:.]+Z: not an echo "
                                                    "response")))
            << out[0];
    EXPECT_EQ(
            "  all 532 bytes of the response buffer: the library passes no byte count, and bytes "
            "past the response are left over from earlier ones",
            out[1]);
    EXPECT_EQ("00000214", out.back());

    // Fewer than --count in time is a failure; a plain timeout is not.
    r = tarnel(Call{{"listen", "--count", "5", "--timeout", "1"}, rules});
    EXPECT_EQ(75, r.exit_code);
    EXPECT_CONTAINS(r.err, "tarnel: 3 of 5 responses within 1 s\n");
    r = tarnel({"listen", "--timeout", "0.2"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tarnel: 0 responses within 0.2 s\n", r.err);
}

TEST_F(Tool, ShowsAServiceNameFromTheDeviceSafely) {
    // A device may answer with any bytes: here an echo whose name holds an
    // escape sequence and a byte that is not UTF-8.
    const std::string rules =
            "* open reply " + wire::hex(wire::echo(1, "Q\x1b[2J\xff", 0, 0, 0, 5, {})) + "\n";
    Result r = tarnel(Call{{"listen", "--count", "1"}, rules});
    ASSERT_EQ(0, r.exit_code) << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 1u);
    EXPECT_PRED2(contains, out[0], ": echo of request #1 to Q?[2J?: command 0x5,");

    // As JSON, the control byte escaped and the stray byte replaced: a line
    // any JSON reader takes.
    r = tarnel(Call{{"listen", "--count", "1", "--json"}, rules});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_PRED2(contains, r.out, "\"service\":\"Q\\u001b[2J\\ufffd\",");
}

TEST_F(Tool, EveryFailureEndsWithItsExitCodeAndReason) {
    struct Case {
        const char *name;
        Call run;
        int exit_code;
        std::vector<std::string> err;  // parts of standard error
    };
    const std::string missing_rules = "/nonexistent/tarnel.rules";
    Case cases[] = {
            {"no command", {{}}, 64, {"tarnel: a COMMAND is missing\n"}},
            {"unknown command", {{"frob"}}, 64, {"tarnel: unknown command 'frob'"}},
            {"unknown service",
             {{"send", "FOO", "--command", "1"}},
             64,
             {"tarnel: unknown service 'FOO': ZAL (0) or QEN (1) (see 'tarnel send --help')\n"}},
            {"service id out of the table", {{"register", "2"}}, 64, {"unknown service '2'"}},
            {"no service", {{"register"}}, 64, {"SERVICE is missing"}},
            {"no command code", {{"send", "ZAL"}}, 64, {"--command is required"}},
            {"bad command code", {{"send", "ZAL", "--command", "0x"}}, 64, {"--command 0x: "}},
            {"command code over 32 bits",
             {{"send", "ZAL", "--command", "0x100000000"}},
             64,
             {"not a 32-bit code"}},
            {"two words",
             {{"send", "ZAL", "--command", "1", "--words", "1,2"}},
             64,
             {"--words 1,2"}},
            {"byte over 255",
             {{"register", "ZAL", "--byte", "256"}},
             64,
             {"--byte 256: not 0 to 255"}},
            {"unknown option",
             {{"send", "ZAL", "--command", "1", "--frob"}},
             64,
             {"unknown option --frob"}},
            {"option without its value",
             {{"send", "ZAL", "--command"}},
             64,
             {"--command needs a value"}},
            {"both payloads",
             {{"send", "ZAL", "--command", "1", "--payload", "00", "--payload-file", "/dev/null"}},
             64,
             {"--payload and --payload-file exclude each other"}},
            {"bad wait", {{"send", "ZAL", "--command", "1", "--wait", "-1"}}, 64, {"--wait -1: "}},
            {"listen operand", {{"listen", "ZAL"}}, 64, {"unexpected 'ZAL'"}},
            {"bad hex",
             {{"send", "ZAL", "--command", "1", "--payload", "abzd"}},
             65,
             {"tarnel: --payload: 'z' at position 3 is not a hex digit\n"}},
            {"odd hex",
             {{"send", "ZAL", "--command", "1", "--payload", "abc"}},
             65,
             {"odd number of hex digits"}},
            {"payload file missing",
             {{"send", "ZAL", "--command", "1", "--payload-file", "/nonexistent/payload"}},
             66,
             {"--payload-file /nonexistent/payload: No such file or directory"}},
            {"no device",
             {{"send", "ZAL", "--command", "1"}, {}, false},
             69,
             {"tarnel_init: open() failed: 2\n",
              "tarnel: cannot open /dev/tarnel: No such file or directory; no device here",
              // The build's emulator, found from the tool's own place.
              "run under the device emulator: LD_PRELOAD=" + kEmulator + ")"}},
            {"rules file missing",
             {{"send", "ZAL", "--command", "1"},
              std::nullopt,
              true,
              {},
              {{"TARNEL_EMULATOR_RULES", missing_rules}}},
             69,
             {"tarnel-emulator: rules file " + missing_rules +
                      ": cannot be read: No such file or directory\n",
              "tarnel_init: open() failed: 22\n", "the device emulator refused it"}},
            {"malformed rule",
             {{"register", "ZAL"}, "ZAL 1 echo\n\nZAL 2 bounce\n"},
             69,
             {", line 3: unknown action 'bounce' (echo, reply, silent, fail or gone)\n",
              "tarnel_init: open() failed: 22\n"}},
            {"device refuses the open",
             {{"listen", "--timeout", "1"}, "* open fail EBUSY\n"},
             69,
             {"tarnel_init: open() failed: 16\n", "Device or resource busy"}},
            {"open not permitted",
             {{"listen", "--timeout", "1"}, "* open fail EACCES\n"},
             77,
             {"Permission denied"}},
            {"request write fails",
             {{"send", "ZAL", "--command", "0x10"}, "ZAL 0x10 fail EIO\n"},
             74,
             {"tarnel_send_request: Failed to send command 0x10; error: 5\n",
              "tarnel: the device refused the request: its write failed: Input/output error "
              "(errno 5)\n"}},
            {"registration write fails",
             {{"register", "QEN"}, "* register fail ENOSPC\n"},
             74,
             {"tarnel_register: Failed to register service QEN; error: 28\n",
              "tarnel: the device refused the registration: its write failed: No space left on "
              "device (errno 28)\n"}},
            {"help on no such command",
             {{"help", "frob"}, {}, false},
             64,
             {"Usage: tarnel COMMAND",
              "tarnel: no help on 'frob': register, send, listen or emulate\n"}},
            {"emulate without a command",
             {{"emulate", "--rules", "x", "--"}, {}, false},
             64,
             {"tarnel: a COMMAND is missing (see 'tarnel emulate --help')\n"}},
            {"hex payload with 0x",
             {{"send", "ZAL", "--command", "1", "--payload", "0x4865"}},
             65,
             {"tarnel: --payload 0x4865: give the hex digits without 0x, as in --payload 4865\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = tarnel(c.run);
        EXPECT_EQ(c.exit_code, r.exit_code) << r.err;
        for (const std::string &part : c.err) EXPECT_CONTAINS(r.err, part);
        // Nothing is reported as sent or received.
        EXPECT_EQ("", r.out);
    }

    // An answer counted on that does not come; without --count the wait is
    // only a courtesy, and no answer is no failure.
    const std::string sent =
            "sent request to ZAL (service 0): command 0x1, words 0x0 0x0 0x0, "
            "payload 0 bytes\n";
    Result r = tarnel(Call{{"send", "ZAL", "--command", "1", "--wait", "0.2", "--count", "1"},
                           "ZAL * silent\n"});
    EXPECT_EQ(75, r.exit_code) << r.err;
    EXPECT_EQ(sent, r.out);
    EXPECT_EQ("tarnel: 0 of 1 response within 0.2 s\n", r.err);
    r = tarnel(Call{{"send", "ZAL", "--command", "1", "--wait", "0.2"}, "ZAL * silent\n"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(sent, r.out);
    EXPECT_EQ("tarnel: 0 responses within 0.2 s\n", r.err);
    // Counting on an answer without saying how long: a second, as send waits.
    r = tarnel({"register", "ZAL", "--count", "1"});
    EXPECT_EQ(75, r.exit_code) << r.err;
    EXPECT_EQ("tarnel: 0 of 1 response within 1 s\n", r.err);
    r = tarnel(Call{{"register", "ZAL", "--count", "1"}, "* register echo delay=50\n"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_CONTAINS(r.out, ": echo of registration #1 with ZAL");
}

TEST_F(Tool, CountsAgreeWithTheirNouns) {
    const std::string one_reply = "* open reply 01\n";
    struct Case {
        const char *name;
        Call run;
        std::string out;  // a part of standard output
        std::string err;  // standard error
    } cases[] = {
            {"a payload of one byte",
             {{"send", "ZAL", "--command", "1", "--payload", "48"}},
             ", payload 1 byte: 48\nresponse 1 at ",
             ""},
            {"its echo",
             {{"send", "ZAL", "--command", "1", "--payload", "48"}},
             ", payload 1 byte (1 echoed)\n",
             ""},
            {"one response in time",
             {{"listen", "--timeout", "1"}, one_reply},
             "not an echo response",
             "tarnel: 1 response within 1 s\n"},
            {"one of two",
             {{"listen", "--count", "2", "--timeout", "1"}, one_reply},
             "not an echo response",
             "tarnel: 1 of 2 responses within 1 s\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = tarnel(c.run);
        EXPECT_CONTAINS(r.out, c.out);
        EXPECT_EQ(c.err, r.err);
    }
}

TEST_F(Tool, JsonReportsFailuresAsJson) {
    Result r = tarnel({"send", "FOO", "--command", "1", "--json"});
    EXPECT_EQ(64, r.exit_code);
    EXPECT_EQ(
            "{\"event\":\"error\",\"exit_code\":64,\"message\":\"unknown service 'FOO': ZAL (0) "
            "or QEN (1) (see 'tarnel send --help')\"}\n",
            r.out);
    EXPECT_EQ("", r.err);

    r = tarnel(Call{{"--json", "send", "ZAL", "--command", "1"}, {}, false});
    // --json before the command is not an option of tarnel itself.
    EXPECT_EQ(64, r.exit_code);
    EXPECT_CONTAINS(r.out, "\"exit_code\":64");

    r = tarnel(Call{{"listen", "--json"}, "* open fail ENODEV\n"});
    EXPECT_EQ(69, r.exit_code);
    EXPECT_EQ(
            "{\"event\":\"error\",\"exit_code\":69,\"message\":\"cannot open /dev/tarnel: No such "
            "device\"}\n",
            r.out);
    // The library's own line stays on standard error.
    EXPECT_CONTAINS(r.err, "tarnel_init: open() failed: 19\n");
}

TEST_F(Tool, EveryCommandExplainsItselfAndItsExitCodes) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
        std::vector<std::string> mentions;
    } cases[] = {
            {{"--help"}, "Usage: tarnel COMMAND", {"register SERVICE", "listen", "LD_PRELOAD="}},
            {{"-h"}, "Usage: tarnel COMMAND", {}},
            {{"register", "--help"}, "Usage: tarnel register SERVICE", {"--word W", "--byte B"}},
            {{"send", "--help"},
             "Usage: tarnel send SERVICE --command C",
             {"--payload-file F", "at most 65451 bytes", "--wait S"}},
            {{"help", "send"}, "Usage: tarnel send SERVICE", {}},
            {{"listen", "--help"}, "Usage: tarnel listen", {"--count N", "--timeout S", "SIGINT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = tarnel(Call{c.args, {}, false});
        EXPECT_EQ(0, r.exit_code);
        EXPECT_EQ(0u, r.out.find(c.usage)) << r.out;
        for (const std::string &part : c.mentions) EXPECT_CONTAINS(r.out, part);
        // How much of a response is shown, and why; and every exit code.
        EXPECT_CONTAINS(r.out, "without the number of bytes that arrived");
        for (const char *code : {"  0 ", "  64 ", "  65 ", "  66 ", "  69 ", "  70 ", "  71 ",
                                 "  74 ", "  75 ", "  77 "}) {
            EXPECT_CONTAINS(r.out, code);
        }
        EXPECT_EQ("", r.err);
    }

    Result r = tarnel(Call{{"--version"}, {}, false});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tarnel [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    EXPECT_EQ("", r.err);
}

// A full disk or a closed standard output must not pass for success: the
// tool says so on standard error and exits 74, as for any other failed write.
TEST_F(Tool, AFailedWriteOfStandardOutputFailsTheTool) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *redirect;
        const char *reason;
    } cases[] = {
            {"version, disk full", {"--version"}, ">/dev/full", "No space left on device"},
            {"help, disk full", {"send", "--help"}, ">/dev/full", "No space left on device"},
            {"responses, disk full",
             {"send", "ZAL", "--command", "0x10", "--payload", "4865"},
             ">/dev/full",
             "No space left on device"},
            {"responses, output closed",
             {"send", "ZAL", "--command", "0x10", "--payload", "4865"},
             ">&-",
             "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The emulator goes into the tool only, not into the shell that
        // redirects its output.
        subprocess::Options options;
        options.env["LD_PRELOAD"] = "";
        options.env["TARNEL_TOOL_TEST_PRELOAD"] = kEmulator;
        options.env["TARNEL_EMULATOR_RULES"] = "";
        std::vector<std::string> argv = {
                "/bin/sh", "-c",
                std::string("LD_PRELOAD=\"$TARNEL_TOOL_TEST_PRELOAD\" exec \"$0\" \"$@\" ") +
                        c.redirect,
                kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = subprocess::run(argv, options);
        EXPECT_EQ(74, r.exit_code) << r.err;
        EXPECT_CONTAINS(r.err, std::string("tarnel: cannot write standard output: ") + c.reason);
        EXPECT_FALSE(contains(r.err, "Sanitizer") || contains(r.err, "runtime error:")) << r.err;
    }
}

}  // namespace

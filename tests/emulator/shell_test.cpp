// SPDX-License-Identifier: Apache-2.0
// Shell lines that use the emulated device as a shell user would, each run
// under bash and under dash with the emulator preloaded: what the line prints,
// and that no file was made at the device's path.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "subprocess.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;

// A request to ZAL as printf's format writes it, in octal escapes (both
// shells' printf read \NNN).
std::string request_format() {
    std::string format;
    for (uint8_t byte : wire::request("ZAL", 0, 0, 0, 1, {})) {
        char escape[8];
        snprintf(escape, sizeof(escape), "\\%03o", byte);
        format += escape;
    }
    return format;
}

struct Line {
    const char *name;
    std::string line;  // REQ: a request's printf format; PROGRAMS: tarnel_emulator_programs
    std::string prints;
};

void PrintTo(const Line &line, std::ostream *out) {
    *out << line.name;
}

std::vector<Line> lines() {
    return {
            // The emulator's own descriptors leave a shell's numbers free.
            {"ExecOpensOnNumbersOfTheShells",
             "exec 4<>/dev/tarnel && exec 5<>/dev/tarnel && exec 9>/dev/tarnel && echo opened",
             "opened\n"},
            // The shell puts the handle on 1 for printf and closes it after:
            // as on the driver, that close makes the next read the end of file.
            {"CloseAfterARedirectionEndsTheNextRead",
             "exec 3<>/dev/tarnel; printf 'REQ' >&3; "
             "if read -r line <&3; then echo \"read [$line]\"; else echo \"end [$line]\"; fi",
             "end []\n"},
            {"TeeWritesTheDevice", "printf 'REQ' | tee /dev/tarnel >/dev/null && echo written",
             "written\n"},
            {"SedWritesTheDevice", "printf 'REQ\\n' | sed -n 'w /dev/tarnel' && echo written",
             "written\n"},
            {"AwkWritesTheDevice",
             "awk 'BEGIN { printf \"x\" > \"/dev/tarnel\"; close(\"/dev/tarnel\"); "
             "print \"written\" }'",
             "written\n"},
            {"AppendAndTruncateOpenTheDevice",
             "printf 'REQ' >/dev/tarnel && printf 'REQ' >>/dev/tarnel && echo written",
             "written\n"},
            // A program the shell execs with a handle it inherits keeps
            // using the device.
            {"ExecdProgramWritesTheDevice", "/usr/bin/printf 'REQ' >/dev/tarnel && echo written",
             "written\n"},
            {"ExecdProgramGetsItsAnswer", "PROGRAMS round-trip 3 3<>/dev/tarnel", "answered\n"},
            {"ExecdProgramGetsItsAnswerOnTheShellsHandle",
             "exec 4<>/dev/tarnel; PROGRAMS round-trip 4", "answered\n"},
            // cp writes into a node it finds (a file it cannot find it
            // makes with O_EXCL).
            {"CpWritesTheNodeItFinds",
             "[ -e /dev/tarnel ] && [ -c /dev/tarnel ] && printf 'REQ' | cp /dev/stdin /dev/tarnel "
             "&& echo copied",
             "copied\n"},
            {"LsShowsTheNode", "ls -l /dev/tarnel 2>&1 | cut -c1-10", "crw-------\n"},
            // The exec'd shell serves the handle it inherited to the program
            // it starts with vfork.
            {"ExecdShellsProgramGetsItsAnswer",
             "exec 4<>/dev/tarnel; dash -c 'PROGRAMS round-trip 4'", "answered\n"},
            {"TestSeesAReadableWritableNode",
             "[ -r /dev/tarnel ] && [ -w /dev/tarnel ] && echo accessible", "accessible\n"},
    };
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class Shell : public ::testing::TestWithParam<std::tuple<const char *, Line>> {};

TEST_P(Shell, LineWorksAndMakesNoFile) {
    const char *shell = std::get<0>(GetParam());
    const Line &line = std::get<1>(GetParam());
    subprocess::Options options;
    options.env["LD_PRELOAD"] = TARNEL_EMULATOR_PATH;
    options.env["TARNEL_EMULATOR_RULES"] = "";
    options.timeout = 20s;
    subprocess::Result result =
            subprocess::run({shell, "-c",
                             replaced(replaced(line.line, "REQ", request_format()), "PROGRAMS",
                                      TARNEL_PROGRAMS_PATH)},
                            options);
    struct stat st;
    if (stat("/dev/tarnel", &st) == 0 && S_ISREG(st.st_mode)) {
        unlink("/dev/tarnel");
        ADD_FAILURE() << "a file was made at /dev/tarnel";
    }
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    EXPECT_EQ(line.prints, result.out) << result.err;
    EXPECT_EQ(0, result.exit_code) << result.err;
}

std::string name_of(const ::testing::TestParamInfo<Shell::ParamType> &info) {
    return std::string(strrchr(std::get<0>(info.param), '/') + 1) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Lines, Shell,
                         ::testing::Combine(::testing::Values("/bin/bash", "/bin/dash"),
                                            ::testing::ValuesIn(lines())),
                         name_of);

}  // namespace

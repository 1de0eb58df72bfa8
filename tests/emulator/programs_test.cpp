// SPDX-License-Identifier: Apache-2.0
// Runs each case of tarnel_emulator_programs (and the program with its own
// allocator) under the emulator, each under a watchdog: a case that hangs is
// killed and fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "subprocess.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNEL_THREAD_SANITIZER 1
#endif
#endif
#if !defined(TARNEL_THREAD_SANITIZER) && defined(__SANITIZE_THREAD__)
#define TARNEL_THREAD_SANITIZER 1
#endif
#if !defined(TARNEL_THREAD_SANITIZER)
#define TARNEL_THREAD_SANITIZER 0
#endif

namespace {

using namespace std::chrono_literals;

constexpr const char *kNoMode = "invalid open call: O_CREAT or O_TMPFILE without mode";

// How a case ends: with status 0, or with SIGABRT after saying why on
// standard error.
enum Ending { exits, aborts };

struct Program {
    const char *name;
    std::vector<std::string> args;  // the case of tarnel_emulator_programs, and its arguments
    std::string says;               // on standard output, or standard error when it aborts
    Ending ending = exits;
    const char *path = TARNEL_PROGRAMS_PATH;
};

std::vector<Program> programs() {
    std::vector<Program> all = {
            {"SignalHandlerWritesWhileADeviceIsOpen", {"signal-handler-writes"}, "rounds"},
            {"ForkUnderLoad", {"fork-under-load"}, " 0 hung"},
            {"ForkUnderLoadWithADevice", {"fork-under-load", "device"}, " 0 hung"},
            {"ForkDuringTheFirstCalls", {"start-up-fork"}, "0 of 300 runs hung"},
            {"CloseLoopSparesTheEmulator", {"close-everything", "loop"}, "files intact"},
            {"CloseRangeSparesTheEmulator", {"close-everything", "close_range"}, "files intact"},
            {"ClosefromSparesTheEmulator", {"close-everything", "closefrom"}, "files intact"},
            {"Dup2OntoEveryNumberSparesTheEmulator", {"close-everything", "dup2"}, "files intact"},
            {"ForkedChildGetsItsOwnConnection", {"fresh-child-connection"}, ""},
            {"InheritedHandleNeverTakesTheParentsResponse", {"inherited-handle"}, ""},
            {"ClosedStandardStreamsStayFree", {"closed-streams"}, "standard streams free"},
            {"VforkChildLeavesTheParentsDevices", {"vfork-child"}, ""},
            {"ForkedChildForksAgainFirst", {"forked-child", "grandchild"}, "grandchild ok"},
            {"ForkedChildClosesItsHandlesFirst", {"forked-child", "close"}, "close ok"},
            {"ForkedChildClosesOneHandleFirst", {"forked-child", "close-one"}, "close-one ok"},
            {"ResponderEndsWithTheLastDevice", {"manners", "threads"}, "threads as before"},
            {"ReportsNeverGoToADeviceOnStandardError", {"manners", "stderr"}, "answered"},
            {"OpenWithoutRoomForTheWakeUpFailsWithEmfile",
             {"manners", "no-descriptor"},
             "refused with EMFILE"},
            {"ForkedChildDup2sOntoAHandleFirst", {"forked-child", "dup2"}, "dup2 ok"},
            {"ForkedChildReadsANonblockingHandleFirst",
             {"forked-child", "nonblock"},
             "nonblock ok"},
            {"ForkedChildPollsFirst", {"forked-child", "poll"}, "poll ok"},
            {"ForkedChildFstatsFirst", {"forked-child", "fstat"}, "fstat ok"},
            {"ForkedChildNeverSeesTheParentsDelayedResponse",
             {"forked-child", "delayed"},
             "delayed ok"},
            {"FortifiedOpenOfTheDeviceWithoutModeAborts",
             {"fortified-open", "/dev/tarnel"},
             kNoMode,
             aborts},
            {"FortifiedOpenOfAFileWithoutModeAborts",
             {"fortified-open", "/tmp/tarnel-fortified-open"},
             kNoMode,
             aborts},
    };
#if defined(TARNEL_PLAIN_BUILD)
    // Plain builds only: a sanitizer's runtime brings its own allocator, so a
    // program cannot bring one.
    all.push_back(
            {"ProgramWithItsOwnMalloc", {}, "device answered", exits, TARNEL_OWN_MALLOC_PATH});
    all.push_back({"ForkWhileAnotherThreadHoldsTheAllocatorsLock",
                   {"fork-while-allocating"},
                   "the child came through",
                   exits,
                   TARNEL_OWN_MALLOC_PATH});
#endif
#if !TARNEL_THREAD_SANITIZER
    // ThreadSanitizer turns vfork into fork. Under AddressSanitizer, whose
    // allocator is not made ready for fork, the forked children hang if the
    // emulator's child handler allocates.
    all.push_back({"VforkWhileAnotherThreadForks", {"vfork-while-forking"}, ""});
#endif
    return all;
}

// GoogleTest names a case by its name, not by its bytes.
void PrintTo(const Program &program, std::ostream *out) {
    *out << program.name;
}

class UnderTheEmulator : public ::testing::TestWithParam<Program> {};

TEST_P(UnderTheEmulator, ComesThroughWhole) {
    const Program &program = GetParam();
    subprocess::Options options;
    options.env["LD_PRELOAD"] = TARNEL_EMULATOR_PATH;
    options.env["TARNEL_EMULATOR_RULES"] = "";
    options.env["TARNEL_EMULATOR_TRACE"] = "";
    options.timeout = 60s;
    // Children of threaded parents are these programs' point: ThreadSanitizer
    // runs them (its threads in such a child, and the threads a child leaves
    // behind at _exit, are no fault of theirs).
    const char *tsan = getenv("TSAN_OPTIONS");
    options.env["TSAN_OPTIONS"] =
            std::string(tsan != nullptr ? tsan : "") + ":die_after_fork=0:report_thread_leaks=0";
    std::vector<std::string> argv{program.path};
    argv.insert(argv.end(), program.args.begin(), program.args.end());
    subprocess::Result result = subprocess::run(argv, options);
    ASSERT_FALSE(result.timed_out) << "hung; it printed:\n" << result.out << result.err;
    if (program.ending == aborts) {
        EXPECT_EQ(-1, result.exit_code) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.err.find(program.says)) << result.out << result.err;
    } else {
        EXPECT_EQ(0, result.exit_code) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find(program.says)) << result.out << result.err;
    }
}

std::string name_of(const ::testing::TestParamInfo<Program> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, UnderTheEmulator, ::testing::ValuesIn(programs()), name_of);

}  // namespace

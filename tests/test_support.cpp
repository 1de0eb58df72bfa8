// SPDX-License-Identifier: Apache-2.0
#include "test_support.h"

#include <iostream>
#include <thread>

namespace testing_support {

void expect_log(const std::vector<std::string> &texts) {
    fake::wait_for_log(texts.size());
    std::vector<std::string> expected, actual;
    for (const std::string &text : texts) expected.push_back("6 tarnel " + text);
    for (const fake::LogLine &l : fake::take_log()) actual.push_back(test_common::to_string(l));
    EXPECT_EQ(expected, actual);
}

void TarnelTest::SetUp() {
    // A sanitizer runtime starts its own helper thread with the first thread
    // of the process: let that happen before the count is taken.
    static bool first_thread_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)first_thread_started;
    fake::reset();
    recorder().clear();
    // A joined thread can stay listed for a moment: take the count once it
    // holds.
    for (size_t last = 0, now = fake::thread_count(); now != last;
         last = now, now = fake::thread_count()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    baseline_threads_ = fake::thread_count();
}

void TarnelTest::TearDown() {
    // Lines no test asked for are failures: the lines are part of the interface.
    std::vector<std::string> unexpected;
    for (const fake::LogLine &l : fake::take_log()) unexpected.push_back(test_common::to_string(l));
    EXPECT_EQ(std::vector<std::string>{}, unexpected) << "unexpected log lines";

    for (size_t i = 0; i < fake::device_count(); ++i) {
        if (fake::library_fd_open(i)) tarnel_deinit();
    }
    // Hanging up every device ends the reads of old response threads.
    fake::reset();
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_))
            << "response threads left: " << fake::thread_count() - baseline_threads_;
    fake::take_log();
    recorder().clear();
}

void TarnelTest::open_connection() {
    ASSERT_EQ(0, tarnel_init(&Recorder::handler));
    expect_log({});
}

bool TarnelTest::inject_failures(const char *title, int malloc_failure,
                                 std::optional<int> write_error) {
    if (malloc_failure != 0 && !fake::fail_library_malloc(malloc_failure)) {
        std::cout << "[ SKIPPED CASE ] " << title
                  << ": allocation failures cannot be injected here (a sanitizer's allocator, or "
                     "no glibc)\n";
        return false;
    }
    if (write_error) fake::fail_write(*write_error);
    return true;
}

void TarnelTest::expect_failed_call(const std::vector<std::string> &lines) {
    expect_log(lines);
    EXPECT_TRUE(fake::no_message()) << "a failed call reached the device";
}

fake::Bytes pattern(size_t size, uint8_t seed) {
    fake::Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
    return bytes;
}

}  // namespace testing_support

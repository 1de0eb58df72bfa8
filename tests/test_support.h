// SPDX-License-Identifier: Apache-2.0
// What every test of the library shares: a recording response handler and a
// fixture that starts each test with no connection and checks its log lines.
#ifndef TARNEL_TESTS_TEST_SUPPORT_H
#define TARNEL_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fake/fake_device.h"
#include "recorder.h"
#include "tarnel.h"

namespace testing_support {

// The recording handler, whose calls the fixture clears.
using Call = test_common::Delivery;
using test_common::Recorder;

// Expects exactly these lines, in order, each at error priority under the
// "tarnel" tag; waits up to fake::kWait for lines of the response thread.
void expect_log(const std::vector<std::string> &texts);

class TarnelTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a connection with the recording handler and expects no line.
    void open_connection();

    Recorder &recorder() { return Recorder::instance(); }

    // Arms a case's failures: the library's nth allocation (none for 0) and
    // the next device write with this errno (none if empty). False (and the
    // case reported as skipped) where an allocation failure is asked for and
    // the allocator cannot be replaced.
    bool inject_failures(const char *title, int malloc_failure,
                         std::optional<int> write_error = {});

    // Expects a failed call's lines and no message at the device.
    void expect_failed_call(const std::vector<std::string> &lines);

    size_t baseline_threads_ = 0;
};

fake::Bytes pattern(size_t size, uint8_t seed);

}  // namespace testing_support

#endif  // TARNEL_TESTS_TEST_SUPPORT_H

// SPDX-License-Identifier: Apache-2.0
// The device model on its own: what a closed file leaves behind.
#include "device_model.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "wire.h"

namespace {

using tarnel_emulator::DeviceModel;
using tarnel_emulator::ModelOptions;

// A rules file that lives as long as the test.
struct RulesFile {
    explicit RulesFile(const std::string &text) {
        char name[] = "/tmp/device_model_test.XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~RulesFile() { unlink(path.c_str()); }
    std::string path;
};

// Answers still to come of a file that is closed are dropped with it, not
// kept until due: a program opening, writing and closing in a loop under a
// rule of long delays would otherwise grow the server without bound.
TEST(DeviceModel, ReleaseDropsAnswersStillToCome) {
    for (const char *rules :
         {"ZAL * echo delay=600000\n", "ZAL * echo delay=600000 repeat=1000 interval=1\n",
          "ZAL * gone delay=600000\n", "* open gone delay=600000\n",
          "ZAL * reply 0000000001 delay=600000\n"}) {
        RulesFile file(rules);
        DeviceModel model(ModelOptions{file.path, nullptr, {}});
        DeviceModel::Failure failure;
        std::shared_ptr<tarnel_emulator::File> opened = model.open(&failure);
        ASSERT_NE(opened, nullptr) << rules;
        const wire::Bytes message = wire::request("ZAL", 0, 0, 0, 0x10, {0xab});
        ASSERT_EQ(model.write(opened, message.data(), message.size(), &failure),
                  static_cast<ssize_t>(message.size()))
                << rules;
        model.release(opened);
        EXPECT_EQ(opened.use_count(), 1) << rules << "the closed file is still held";
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The device's node without the library: a response read off a handle as
// the library's response thread reads it, one read into one buffer.
#ifndef TARNEL_TESTS_COMMON_NODE_H
#define TARNEL_TESTS_COMMON_NODE_H

#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "tarnel.h"

namespace test_common {

// The next response on `fd`, if one comes within `timeout`.
inline std::optional<std::vector<uint8_t>> read_response(
        int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buffer(TARNEL_RESPONSE_BUF_SIZE);
    ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(count));
    return buffer;
}

}  // namespace test_common

#endif  // TARNEL_TESTS_COMMON_NODE_H

// SPDX-License-Identifier: Apache-2.0
// The messages as the device receives them, built independently of the
// library: what the bare write sends, and what every side's first message
// of a batch is checked against.
#ifndef TARNEL_BENCH_MESSAGES_H
#define TARNEL_BENCH_MESSAGES_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "tarnel.h"

namespace bench {

struct Message {
    std::vector<uint8_t> bytes;
    // Bytes [ignore_from, ignore_to) carry no meaning and are not compared.
    size_t ignore_from;
    size_t ignore_to;
};

// cmd_type 2, the name "ZAL" (the rest of its field carries no meaning), then
// the caller's request verbatim.
inline Message request_message(const tarnel_request *request) {
    const size_t request_size = sizeof(tarnel_request) + request->payload_size;
    Message m{std::vector<uint8_t>(4 + 64 + request_size, 0), 8, 68};
    const uint32_t cmd_type = 2;
    memcpy(m.bytes.data(), &cmd_type, 4);
    memcpy(m.bytes.data() + 4, "ZAL", 4);
    memcpy(m.bytes.data() + 68, request, request_size);
    return m;
}

// cmd_type 1, "ZAL" and 61 zero bytes, reg_word, reg_byte, 3 bytes of padding.
inline Message registration_message(uint32_t reg_word, uint8_t reg_byte) {
    Message m{std::vector<uint8_t>(76, 0), 73, 76};
    const uint32_t cmd_type = 1;
    memcpy(m.bytes.data(), &cmd_type, 4);
    memcpy(m.bytes.data() + 4, "ZAL", 4);
    memcpy(m.bytes.data() + 68, &reg_word, 4);
    m.bytes[72] = reg_byte;
    return m;
}

}  // namespace bench

#endif  // TARNEL_BENCH_MESSAGES_H

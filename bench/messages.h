// SPDX-License-Identifier: Apache-2.0
// The messages as the device receives them, built by the tests' oracle of the
// wire (tests/common/wire.h), independently of the library: what the bare
// write sends, and what every side's first message of a batch is checked
// against.
#ifndef TARNEL_BENCH_MESSAGES_H
#define TARNEL_BENCH_MESSAGES_H

#include <stdint.h>

#include <vector>

#include "tarnel.h"
#include "wire.h"

namespace bench {

struct Message {
    std::vector<uint8_t> bytes;
    // Bytes [ignore_from, ignore_to) carry no meaning and are not compared.
    size_t ignore_from;
    size_t ignore_to;
};

// The request to "ZAL": the caller's request behind the name, whose bytes
// after "ZAL" and its NUL carry no meaning.
inline Message request_message(const tarnel_request *request) {
    Message m{std::vector<uint8_t>(88 + request->payload_size), 8, 68};
    wire_request(m.bytes.data(), "ZAL", 3, request->word0, request->word1, request->word2,
                 request->command, request->payload, request->payload_size);
    return m;
}

// The registration with "ZAL"; its 3 bytes of padding carry no meaning.
inline Message registration_message(uint32_t reg_word, uint8_t reg_byte) {
    return Message{wire::registration("ZAL", reg_word, reg_byte), 73, 76};
}

}  // namespace bench

#endif  // TARNEL_BENCH_MESSAGES_H

// SPDX-License-Identifier: Apache-2.0
// Messages written to the device: any program that preloads the emulator
// writes them, so every byte string is possible.
//
// Holds for every input:
// - decode_frame() accepts exactly the messages that the length and name rules
//   allow (checked against a reading of those rules written here), and names
//   a refusal in one printable line;
// - an accepted message encodes back to the same bytes, but for the bytes
//   that carry no meaning (a registration's padding, a request name's bytes
//   after its NUL);
// - the echo of an accepted message has the length its header gives, 100 to
//   532 bytes, and decodes to the message's fields and the first
//   min(payload_size, 432) payload bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "echo_response.h"
#include "tarnel_frame.h"
#include "wire.h"

namespace {

using tarnel_frames::Frame;
using wire::Bytes;

uint32_t u32_at(const uint8_t *data, size_t offset) {
    uint32_t value;
    memcpy(&value, data + offset, sizeof(value));
    return value;
}

// The name field's text, or false when it has no NUL.
bool name_of(const uint8_t *field, std::string *name) {
    const void *nul = memchr(field, 0, TARNEL_WIRE_NAME_SIZE);
    if (nul == nullptr) return false;
    name->assign(reinterpret_cast<const char *>(field),
                 static_cast<size_t>(static_cast<const uint8_t *>(nul) - field));
    return true;
}

// The tests' own list of the services, kept apart from the device's header.
bool known_service(const std::string &name) {
    // NOLINTNEXTLINE(readability-use-anyofallof)
    for (const wire::Service &service : wire::kServices) {
        if (name == service.name) return true;
    }
    return false;
}

// The device's rules, read from the message layout on their own.
bool well_formed(const uint8_t *data, size_t size) {
    if (size < 4) return false;
    std::string name;
    switch (u32_at(data, 0)) {
        case 1: {
            if (size != 76 || !name_of(data + 4, &name) || !known_service(name)) return false;
            for (size_t i = 4 + name.size(); i < 68; ++i) {
                if (data[i] != 0) return false;
            }
            return true;
        }
        case 2:
            return size >= 88 && size <= 65539 && u32_at(data, 84) == size - 88 &&
                   name_of(data + 4, &name) && known_service(name);
        default:
            return false;
    }
}

bool printable_line(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

void check_echo(const Frame &frame, uint32_t sequence) {
    const bool request = frame.cmd_type == TARNEL_WIRE_CMD_REQUEST;
    Bytes echo = tarnel_frames::encode_echo(frame, sequence);
    FUZZ_CHECK(echo.size() >= 100 && echo.size() <= 532, std::to_string(echo.size()));
    FUZZ_CHECK(u32_at(echo.data(), 4) == echo.size(), "the length field");

    // As the tool sees it: the echo at the start of the 532-byte buffer,
    // with the rest of an earlier response behind it.
    uint8_t buffer[TARNEL_WIRE_RESPONSE_SIZE];
    memset(buffer, 0xa5, sizeof(buffer));
    memcpy(buffer, echo.data(), echo.size());
    tarnel_frames::Echo decoded;
    FUZZ_CHECK(tarnel_frames::decode_echo(buffer, sizeof(buffer), &decoded), "the echo decodes");
    FUZZ_CHECK(decoded.length == echo.size(), "decoded length");
    FUZZ_CHECK(decoded.cmd_type == frame.cmd_type && decoded.sequence == sequence,
               "cmd_type and sequence");
    FUZZ_CHECK(decoded.name == frame.service->name, decoded.name);
    if (request) {
        FUZZ_CHECK(decoded.word0 == frame.word0 && decoded.word1 == frame.word1 &&
                           decoded.word2 == frame.word2 && decoded.command == frame.command &&
                           decoded.payload_size == frame.payload_size,
                   "request fields");
        const size_t carried = std::min<size_t>(frame.payload_size, 432);
        FUZZ_CHECK(decoded.payload == Bytes(frame.payload, frame.payload + carried),
                   "echoed payload");
    } else {
        FUZZ_CHECK(decoded.word0 == frame.reg_word && decoded.word1 == frame.reg_byte &&
                           decoded.word2 == 0 && decoded.command == 0 &&
                           decoded.payload_size == 0 && decoded.payload.empty(),
                   "registration fields");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Frame frame;
    std::string error;
    const bool accepted = tarnel_frames::decode_frame(data, size, &frame, &error);
    FUZZ_CHECK(accepted == well_formed(data, size),
               accepted ? "accepted a malformed message" : "refused a message: " + error);
    if (!accepted) {
        // The reason goes into one line of a report on a terminal.
        FUZZ_CHECK(printable_line(error), error);
        return 0;
    }

    FUZZ_CHECK(frame.service != nullptr && known_service(frame.service->name), "service");
    const std::string name = frame.service->name;
    Bytes encoded;
    Bytes expected(data, data + size);
    if (frame.cmd_type == TARNEL_WIRE_CMD_REGISTER) {
        FUZZ_CHECK(size == 76, std::to_string(size));
        encoded = wire::registration(name, frame.reg_word, frame.reg_byte);
        std::fill(expected.begin() + 73, expected.end(), 0);  // padding
    } else {
        FUZZ_CHECK(frame.cmd_type == TARNEL_WIRE_CMD_REQUEST, std::to_string(frame.cmd_type));
        FUZZ_CHECK(size == 88 + size_t{frame.payload_size} && size <= 65539, std::to_string(size));
        FUZZ_CHECK(frame.payload == data + 88, "the payload points into the message");
        encoded = wire::request(name, frame.word0, frame.word1, frame.word2, frame.command,
                                Bytes(frame.payload, frame.payload + frame.payload_size));
        std::fill(expected.begin() + 4 + static_cast<ptrdiff_t>(name.size()), expected.begin() + 68,
                  0);  // the name's bytes after its NUL
    }
    FUZZ_CHECK(encoded == expected, "decode then encode gives other bytes");

    check_echo(frame, size > 8 ? u32_at(data, size - 4) : 1);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The tests' oracle of the wire: messages as the library must write them and
// echoes as the device must answer them, built byte by byte.
//
// This is a deliberate copy of the layout in driver/tarnel_wire.h and
// src/records.h, in literal numbers and sharing nothing with either: a slip in
// one of them then fails a test instead of agreeing with itself. It is plain C
// for the driver's self-test, with C++ forms for the gtest suites.
#ifndef TARNEL_TESTS_COMMON_WIRE_H
#define TARNEL_TESTS_COMMON_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Every field is in the host's byte order.
static inline void wire_put32(uint8_t *at, uint32_t value) {
    memcpy(at, &value, sizeof(value));
}

static inline uint32_t wire_get32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// A 64-byte name field: the first 64 bytes of `name`, zero after them.
static inline void wire_put_name(uint8_t *field, const char *name, size_t name_size) {
    memset(field, 0, 64);
    memcpy(field, name, name_size < 64 ? name_size : 64);
}

// The 76-byte registration message: cmd_type 1, name[64], reg_word, reg_byte,
// three zero bytes of padding.
static inline size_t wire_registration(uint8_t *out, const char *name, size_t name_size,
                                       uint32_t word, uint8_t byte) {
    memset(out, 0, 76);
    wire_put32(out, 1);
    wire_put_name(out + 4, name, name_size);
    wire_put32(out + 68, word);
    out[72] = byte;
    return 76;
}

// The 88 bytes of a request message before its payload: cmd_type 2,
// name[64], word0, word1, word2, command, payload_size.
static inline void wire_request_header(uint8_t *out, const char *name, size_t name_size,
                                       uint32_t word0, uint32_t word1, uint32_t word2,
                                       uint32_t command, uint32_t payload_size) {
    wire_put32(out, 2);
    wire_put_name(out + 4, name, name_size);
    wire_put32(out + 68, word0);
    wire_put32(out + 72, word1);
    wire_put32(out + 76, word2);
    wire_put32(out + 80, command);
    wire_put32(out + 84, payload_size);
}

// A request message of 88 + payload_size bytes: the header, the payload.
static inline size_t wire_request(uint8_t *out, const char *name, size_t name_size, uint32_t word0,
                                  uint32_t word1, uint32_t word2, uint32_t command,
                                  const uint8_t *payload, uint32_t payload_size) {
    wire_request_header(out, name, name_size, word0, word1, word2, command, payload_size);
    if (payload_size > 0) memcpy(out + 88, payload, payload_size);
    return 88 + (size_t)payload_size;
}

// The echo of the message `msg` (as built above) into `out`, which holds 532
// bytes: "ECHO", length, cmd_type, sequence, name[64] (at most 63 bytes of
// it), then for a request word0, word1, word2, command, payload_size and at
// most 432 payload bytes; for a registration reg_word, reg_byte and zeros.
// Returns the echo's length.
static inline size_t wire_echo_of(uint8_t *out, const uint8_t *msg, uint32_t sequence) {
    const uint32_t cmd_type = wire_get32(msg);
    const uint32_t payload_size = cmd_type == 2 ? wire_get32(msg + 84) : 0;
    const size_t carried = payload_size < 432 ? payload_size : 432;
    const size_t length = 100 + carried;
    const void *nul = memchr(msg + 4, 0, 63);
    memset(out, 0, length);
    memcpy(out, "ECHO", 4);
    wire_put32(out + 4, (uint32_t)length);
    wire_put32(out + 8, cmd_type);
    wire_put32(out + 12, sequence);
    memcpy(out + 16, msg + 4, nul != NULL ? (size_t)((const uint8_t *)nul - (msg + 4)) : 63);
    if (cmd_type == 2) {
        memcpy(out + 80, msg + 68, 20);  // word0, word1, word2, command, payload_size
        memcpy(out + 100, msg + 88, carried);
    } else {
        memcpy(out + 80, msg + 68, 4);
        wire_put32(out + 84, msg[72]);
    }
    return length;
}

#ifdef __cplusplus

#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

// The services behind the device, in the order of their ids: the rows that a
// new service of driver/tarnel_wire.h adds here, where the tests and the
// fuzzers' readings of the rules take them from.
struct Service {
    int32_t id;
    const char *name;
};
constexpr Service kServices[] = {{0, "ZAL"}, {1, "QEN"}};

inline void put32(Bytes &bytes, uint32_t value) {
    bytes.resize(bytes.size() + 4);
    wire_put32(bytes.data() + bytes.size() - 4, value);
}

inline uint32_t get32(const Bytes &bytes, size_t offset) {
    (void)bytes.at(offset + 3);  // throws when the field is past the end
    return wire_get32(bytes.data() + offset);
}

inline void put_name(Bytes &bytes, const std::string &name) {
    bytes.resize(bytes.size() + 64);
    wire_put_name(bytes.data() + bytes.size() - 64, name.data(), name.size());
}

inline Bytes registration(const std::string &name, uint32_t word, uint8_t byte) {
    Bytes bytes(76);
    wire_registration(bytes.data(), name.data(), name.size(), word, byte);
    return bytes;
}

inline Bytes request(const std::string &name, uint32_t word0, uint32_t word1, uint32_t word2,
                     uint32_t command, const Bytes &payload) {
    Bytes bytes(88);
    wire_request_header(bytes.data(), name.data(), name.size(), word0, word1, word2, command,
                        static_cast<uint32_t>(payload.size()));
    for (uint8_t byte : payload) bytes.push_back(byte);
    return bytes;
}

// The echo service's answer to a request.
inline Bytes echo(uint32_t sequence, const std::string &name, uint32_t word0, uint32_t word1,
                  uint32_t word2, uint32_t command, const Bytes &payload) {
    const Bytes message = request(name, word0, word1, word2, command, payload);
    Bytes bytes(532);
    bytes.resize(wire_echo_of(bytes.data(), message.data(), sequence));
    return bytes;
}

inline std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

inline Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

}  // namespace wire

#endif  // __cplusplus

#endif  // TARNEL_TESTS_COMMON_WIRE_H

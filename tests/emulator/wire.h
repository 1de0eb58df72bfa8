// SPDX-License-Identifier: Apache-2.0
// Messages as the library writes them, built byte by byte for the tests (not
// with the decoder under test).
#ifndef TARNEL_TESTS_EMULATOR_WIRE_H
#define TARNEL_TESTS_EMULATOR_WIRE_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void put_name(Bytes &bytes, const std::string &name) {
    size_t start = bytes.size();
    bytes.resize(start + 64, 0);
    memcpy(bytes.data() + start, name.data(), name.size() < 64 ? name.size() : 64);
}

inline Bytes registration(const std::string &name, uint32_t word, uint8_t byte) {
    Bytes bytes;
    put32(bytes, 1);
    put_name(bytes, name);
    put32(bytes, word);
    bytes.push_back(byte);
    bytes.resize(76, 0);
    return bytes;
}

inline Bytes request(const std::string &name, uint32_t word0, uint32_t word1, uint32_t word2,
                     uint32_t command, const Bytes &payload) {
    Bytes bytes;
    put32(bytes, 2);
    put_name(bytes, name);
    put32(bytes, word0);
    put32(bytes, word1);
    put32(bytes, word2);
    put32(bytes, command);
    put32(bytes, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The echo service's answer to a request, laid out by hand: "ECHO", length,
// cmd_type, sequence, name[64], the words, command, payload_size, and at most
// 432 payload bytes.
inline Bytes echo(uint32_t sequence, const std::string &name, uint32_t word0, uint32_t word1,
                  uint32_t word2, uint32_t command, const Bytes &payload) {
    size_t carried = payload.size() < 432 ? payload.size() : 432;
    Bytes bytes = {'E', 'C', 'H', 'O'};
    put32(bytes, static_cast<uint32_t>(100 + carried));
    put32(bytes, 2);
    put32(bytes, sequence);
    put_name(bytes, name);
    for (uint32_t v : {word0, word1, word2, command, static_cast<uint32_t>(payload.size())}) {
        put32(bytes, v);
    }
    bytes.insert(bytes.end(), payload.begin(), payload.begin() + carried);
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

#endif  // TARNEL_TESTS_EMULATOR_WIRE_H

// SPDX-License-Identifier: Apache-2.0
// What the tool reads from its command line and its payload files: numbers
// (the parser that the emulator's rules files share), hex payloads, the three
// words, seconds, services, and the bytes of a payload file.
//
// The first byte chooses the parser; the rest is its text. Holds for every
// input:
// - a number parses to a value of at most its limit exactly when it is
//   decimal or 0x-hex digits of such a value, and formatting a value in
//   either form parses back to it;
// - a hex payload parses to exactly len/2 bytes exactly when it is an even
//   number of hex digits, and hex_string() and parse_hex() invert each other;
// - words are three such numbers of 32 bits, and format back to their text;
// - seconds lie from 0 to a day and are written with digits and dots only;
// - a service is a name of the tests' list of services in any case, or its id;
// - a payload file gives back all of its bytes when they fit one request, and
//   more than fit (so that the tool refuses it) when they do not (the file is
//   the input repeated, to reach past the limit).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <cmath>
#include <string>
#include <vector>

#include "arguments.h"
#include "check.h"
#include "hexdump.h"
#include "numbers.h"
#include "tarnel.h"
#include "wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool is_decimal(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned value_of(char c) {
    if (is_decimal(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// The grammar of a number, read on its own: its value, saturated at 2^64
// (kept in 128 bits), or false when the text is no number.
bool reference_number(const std::string &text, unsigned __int128 *value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    if (text.size() == start) return false;
    const unsigned __int128 saturated = static_cast<unsigned __int128>(1) << 64;
    *value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (!(hex ? is_hex(text[i]) : is_decimal(text[i]))) return false;
        *value = *value * (hex ? 16 : 10) + value_of(text[i]);
        if (*value > saturated) *value = saturated;
    }
    return true;
}

uint64_t u64_of(const uint8_t *data, size_t size) {
    uint64_t value = 0;
    memcpy(&value, data, size < sizeof(value) ? size : sizeof(value));
    return value;
}

void check_number(const uint8_t *data, size_t size) {
    // Eight bytes of limit, the rest the text.
    const uint64_t max = u64_of(data, size);
    const size_t skip = size < 8 ? size : 8;
    const std::string text(reinterpret_cast<const char *>(data) + skip, size - skip);
    const auto parsed = tarnel_text::parse_number(text, max);
    unsigned __int128 expected = 0;
    const bool number = reference_number(text, &expected);
    FUZZ_CHECK(parsed.has_value() == (number && expected <= max), text);
    if (parsed) FUZZ_CHECK(*parsed == static_cast<uint64_t>(expected) && *parsed <= max, text);

    // parse(format(x)) == x, in each form the parser reads.
    const uint64_t x = max;
    char hex_lower[32];
    char hex_upper[32];
    (void)snprintf(hex_lower, sizeof(hex_lower), "0x%llx", static_cast<unsigned long long>(x));
    (void)snprintf(hex_upper, sizeof(hex_upper), "0X%llX", static_cast<unsigned long long>(x));
    for (const std::string &form : {std::to_string(x), std::string(hex_lower),
                                    std::string(hex_upper), "000" + std::to_string(x)}) {
        FUZZ_CHECK(tarnel_text::parse_number(form, x) == x, form);
        FUZZ_CHECK(tarnel_text::parse_number(form, UINT64_MAX) == x, form);
        if (x > 0) FUZZ_CHECK(!tarnel_text::parse_number(form, x - 1), form);
    }
}

void check_hex(const std::string &text, const uint8_t *data, size_t size) {
    Bytes bytes = {0x42};  // what a refusal must not be mistaken for
    std::string error;
    const bool parsed = tarnel_text::parse_hex(text, &bytes, &error);
    bool digits = text.size() % 2 == 0;
    for (char c : text) digits = digits && is_hex(c);
    FUZZ_CHECK(parsed == digits, text);
    if (!parsed) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos, error);
        return;
    }
    FUZZ_CHECK(bytes.size() == text.size() / 2, text);
    std::string lower = text;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(tarnel_text::hex_string(bytes.data(), bytes.size()) == lower, text);

    // The other way: the input's bytes as hex parse back to themselves.
    const std::string hex = tarnel_text::hex_string(data, size);
    Bytes back;
    FUZZ_CHECK(hex.size() == 2 * size && tarnel_text::parse_hex(hex, &back, &error), error);
    FUZZ_CHECK(back == Bytes(data, data + size), hex);
}

void check_words(const std::string &text) {
    const auto words = tool::parse_words(text);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    bool valid = parts.size() == 3;
    for (const std::string &part : parts) {
        valid = valid && tarnel_text::parse_number(part, UINT32_MAX).has_value();
    }
    FUZZ_CHECK(words.has_value() == valid, text);
    if (!words) return;
    FUZZ_CHECK(words->size() == 3, text);
    std::string formatted;
    for (size_t i = 0; i < 3; ++i) {
        FUZZ_CHECK((*words)[i] == *tarnel_text::parse_number(parts[i], UINT32_MAX), text);
        formatted += (i > 0 ? "," : "") + std::to_string((*words)[i]);
    }
    FUZZ_CHECK(tool::parse_words(formatted) == words, formatted);
}

void check_seconds(const std::string &text) {
    const auto seconds = tool::parse_seconds(text);
    if (!seconds) return;
    FUZZ_CHECK(std::isfinite(*seconds) && *seconds >= 0 && *seconds <= 86400, text);
    FUZZ_CHECK(!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos, text);
    char formatted[64];
    (void)snprintf(formatted, sizeof(formatted), "%.17g", *seconds);
    // %.17g of a value up to 86400 has no exponent unless it is tiny.
    if (strchr(formatted, 'e') == nullptr) {
        FUZZ_CHECK(tool::parse_seconds(formatted) == seconds, formatted);
    }
}

// Against the tests' own list of the services, kept apart from the device's
// header.
void check_service(const std::string &text) {
    const auto service = tool::parse_service(text);
    const wire::Service *expected = nullptr;
    for (const wire::Service &s : wire::kServices) {
        const bool by_name = text.size() == strlen(s.name) && strcasecmp(text.c_str(), s.name) == 0;
        if (by_name || text == std::to_string(s.id)) expected = &s;
    }
    FUZZ_CHECK(service.has_value() == (expected != nullptr), text);
    if (!service) return;
    FUZZ_CHECK(service->id == expected->id, text);
    FUZZ_CHECK(strcmp(service->name, expected->name) == 0, text);
}

void check_payload_file(const uint8_t *data, size_t size) {
    // The file holds the rest of the input as often as its first byte says
    // (1 to 256 times), so that short inputs reach past the limit too.
    if (size == 0) return;
    const size_t copies = size_t{data[0]} + 1;
    Bytes contents;
    for (size_t i = 0; i < copies; ++i) contents.insert(contents.end(), data + 1, data + size);
    // fmemopen() cannot open a buffer of none.
    FILE *file = contents.empty() ? fopen("/dev/null", "rbe")
                                  : fmemopen(contents.data(), contents.size(), "rb");
    FUZZ_CHECK(file != nullptr, "opening the bytes as a file");
    Bytes payload = {0x42};
    const bool read = tool::read_payload_stream(file, &payload);
    (void)fclose(file);
    FUZZ_CHECK(read, "a read that cannot fail failed");
    if (contents.size() <= TARNEL_MAX_PAYLOAD_SIZE) {
        FUZZ_CHECK(payload == contents, std::to_string(payload.size()));
    } else {
        FUZZ_CHECK(payload.size() > TARNEL_MAX_PAYLOAD_SIZE && payload.size() <= contents.size() &&
                           memcmp(payload.data(), contents.data(), payload.size()) == 0,
                   std::to_string(payload.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t parser = data[0];
    ++data;
    --size;
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Words, seconds and services come from the command line only, where a
    // NUL ends every argument.
    const std::string argument = text.substr(0, text.find('\0'));
    switch (parser % 6) {
        case 0:
            check_number(data, size);
            break;
        case 1:
            check_hex(text, data, size);
            break;
        case 2:
            check_words(argument);
            break;
        case 3:
            check_seconds(argument);
            break;
        case 4:
            check_service(argument);
            break;
        default:
            check_payload_file(data, size);
            break;
    }
    return 0;
}

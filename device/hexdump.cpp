#include "hexdump.h"

#include <stdio.h>
#include <string.h>

namespace tarnel_device {

std::vector<std::string> hexdump_lines(const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<std::string> lines;
    bool folding = false;
    for (size_t offset = 0; offset < size; offset += 16) {
        size_t count = size - offset < 16 ? size - offset : 16;
        // A full line equal to the one before is folded, as hexdump does.
        if (offset >= 16 && count == 16 && memcmp(bytes + offset, bytes + offset - 16, 16) == 0) {
            if (!folding) lines.emplace_back("*");
            folding = true;
            continue;
        }
        folding = false;
        char line[80];
        int at = snprintf(line, sizeof(line), "%08zx ", offset);
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) line[at++] = ' ';
            if (i < count) {
                at += snprintf(line + at, sizeof(line) - at, " %02x", bytes[offset + i]);
            } else {
                at += snprintf(line + at, sizeof(line) - at, "   ");
            }
        }
        at += snprintf(line + at, sizeof(line) - at, "  |");
        for (size_t i = 0; i < count; ++i) {
            uint8_t c = bytes[offset + i];
            line[at++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        line[at++] = '|';
        line[at] = '\0';
        lines.emplace_back(line);
    }
    char end[16];
    snprintf(end, sizeof(end), "%08zx", size);
    lines.emplace_back(end);
    return lines;
}

std::string hex_string(const void *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes, std::string *error) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) {
            *error = "'" + std::string(1, text[i]) + "' at position " + std::to_string(i + 1) +
                     " is not a hex digit";
            return false;
        }
    }
    if (text.size() % 2 != 0) {
        *error = "odd number of hex digits (" + std::to_string(text.size()) +
                 "): each byte takes two";
        return false;
    }
    bytes->clear();
    bytes->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    }
    return true;
}

}  // namespace tarnel_device

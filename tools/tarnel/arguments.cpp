#include "arguments.h"

#include <stdlib.h>
#include <strings.h>

#include "tarnel.h"

namespace tool {

std::optional<ServiceName> parse_service(const std::string &text) {
    static const ServiceName services[] = {{TARNEL_SERVICE_ZAL, "ZAL"},
                                           {TARNEL_SERVICE_QEN, "QEN"}};
    for (const ServiceName &service : services) {
        if (strcasecmp(text.c_str(), service.name) == 0 || text == std::to_string(service.id)) {
            return service;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_number(const std::string &text, uint64_t max) {
    int base = 10;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<double> parse_seconds(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char *end = nullptr;
    double value = strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || value < 0 || value > 86400) return std::nullopt;
    return value;
}

std::optional<std::vector<uint32_t>> parse_words(const std::string &text) {
    std::vector<uint32_t> words;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        auto word = parse_number(text.substr(start, comma - start), UINT32_MAX);
        if (!word) return std::nullopt;
        words.push_back(static_cast<uint32_t>(*word));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (words.size() != 3) return std::nullopt;
    return words;
}

}  // namespace tool

// SPDX-License-Identifier: Apache-2.0
#include "arguments.h"

#include <stdlib.h>
#include <strings.h>

#include "list_text.h"
#include "tarnel.h"
#include "tarnel_frame.h"

namespace tool {

namespace {

constexpr double kMaxSeconds = 86400;  // a day
// What a read of the payload file takes at a time.
constexpr size_t kReadChunkSize = 8192;

}  // namespace

std::optional<ServiceName> parse_service(const std::string &text) {
    // The device's services: the library numbers them as the device does.
    for (const tarnel_frames::Service &service : tarnel_frames::kServices) {
        if (strcasecmp(text.c_str(), service.name) == 0 || text == std::to_string(service.id)) {
            return ServiceName{service.id, service.name};
        }
    }
    return std::nullopt;
}

std::string service_list(const char *id_label, const char *last) {
    std::vector<std::string> services;
    for (const tarnel_frames::Service &service : tarnel_frames::kServices) {
        services.push_back(std::string(service.name) + " (" + id_label +
                           std::to_string(service.id) + ")");
    }
    return tarnel_text::list_text(services, last);
}

std::optional<double> parse_seconds(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char *end = nullptr;
    double value = strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || value < 0 || value > kMaxSeconds) return std::nullopt;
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

bool read_payload_stream(FILE *file, std::vector<uint8_t> *payload) {
    payload->clear();
    uint8_t chunk[kReadChunkSize];
    // One byte past the limit is enough to know the payload is too large.
    while (payload->size() <= TARNEL_MAX_PAYLOAD_SIZE) {
        size_t count = fread(chunk, 1, sizeof(chunk), file);
        payload->insert(payload->end(), chunk, chunk + count);
        if (count < sizeof(chunk)) return ferror(file) == 0;
    }
    return true;
}

}  // namespace tool

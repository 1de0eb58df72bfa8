// SPDX-License-Identifier: Apache-2.0
// Reading the command line: services, numbers, durations and payloads.
#ifndef TARNEL_TOOL_ARGUMENTS_H
#define TARNEL_TOOL_ARGUMENTS_H

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include "numbers.h"

namespace tool {

struct ServiceName {
    int32_t id;
    const char *name;
};

// A service of the device by its name in any case (ZAL, qen) or its id.
std::optional<ServiceName> parse_service(const std::string &text);

// The device's services in words, each name with its id in brackets after
// `id_label`, the last two joined by `last`: ("", " or ") gives
// "ZAL (0) or QEN (1)".
std::string service_list(const char *id_label, const char *last);

using tarnel_text::parse_number;

// Seconds, with a fraction if wanted ("1", "0.25"), from 0 to a day.
std::optional<double> parse_seconds(const std::string &text);

// Three 32-bit words separated by commas.
std::optional<std::vector<uint32_t>> parse_words(const std::string &text);

// Reads a payload from `file`: all of it, or, when it is larger than a
// request carries (65451 bytes), its start up to past that limit, which is
// enough to refuse it. False on a read error, with errno set.
bool read_payload_stream(FILE *file, std::vector<uint8_t> *payload);

}  // namespace tool

#endif  // TARNEL_TOOL_ARGUMENTS_H

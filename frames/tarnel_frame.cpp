// SPDX-License-Identifier: Apache-2.0
#include "tarnel_frame.h"

#include <string.h>

#include <utility>
#include <vector>

#include "hexdump.h"
#include "list_text.h"

namespace tarnel_frames {

// Turns raw message bytes into a Frame, or into a one-line reason for refusing them.
// decode_frame() reads the leading cmd_type, checks the size that type demands, and only then
// reads fields at their offsets. decode_name() settles the name field for both types through
// find_service(), which returns a pointer into the static kServices table, or null. Each refusal
// goes through fail(). No state is kept between calls, and a decoded request's payload still
// belongs to the caller's message.
const Service *find_service(const char *name) {
    for (const Service &service : kServices) {
        if (strcmp(service.name, name) == 0) return &service;
    }
    return nullptr;
}

// Uses memcpy because `at` may be unaligned; the caller makes sure that four bytes can be read
// there.
uint32_t load_u32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

void store_u32(uint8_t *at, uint32_t value) {
    memcpy(at, &value, sizeof(value));
}

namespace {

// "ZAL and QEN": the services for a message.
std::string service_list() {
    std::vector<std::string> names;
    for (const Service &service : kServices) names.emplace_back(service.name);
    return tarnel_text::list_text(names, " and ");
}

// `error` may be null when the caller wants only the verdict. The constant false lets a check
// refuse in a single return statement.
bool fail(std::string *error, std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return false;
}

// The name field: NUL-terminated within its 64 bytes and a known service.
// Registrations also carry zeros after the NUL.
bool decode_name(const uint8_t *field, bool zero_tail, Frame *frame, std::string *error) {
    const void *nul = memchr(field, '\0', TARNEL_WIRE_NAME_SIZE);
    if (nul == nullptr) {
        return fail(error, "service name is not NUL-terminated within its 64 bytes");
    }
    size_t length = static_cast<const uint8_t *>(nul) - field;
    if (zero_tail) {
        // With a three-letter name the NUL is at offset 3, so offsets 4 to 63 must be zero.
        for (size_t i = length + 1; i < TARNEL_WIRE_NAME_SIZE; ++i) {
            if (field[i] != 0) {
                return fail(error, "registration name has a non-zero byte at name offset " +
                                           std::to_string(i) + ", after its NUL");
            }
        }
    }
    std::string name(reinterpret_cast<const char *>(field), length);
    frame->service = find_service(name.c_str());
    // The name can hold any byte but NUL, so it passes through printable_text() to keep the reason
    // on one line.
    if (frame->service == nullptr) {
        return fail(error, "unknown service name \"" + tarnel_text::printable_text(name) +
                                   "\" (the device has " + service_list() + ")");
    }
    return true;
}

}  // namespace

// Resets `frame` before any check, so a refused message leaves no fields of an earlier one: at
// most cmd_type is set, and service and payload are null.
bool decode_frame(const void *message, size_t size, Frame *frame, std::string *error) {
    const auto *bytes = static_cast<const uint8_t *>(message);
    *frame = Frame{};
    if (size < sizeof(uint32_t)) {
        return fail(error, "message of " + std::to_string(size) +
                                   " bytes is shorter than its 4-byte cmd_type");
    }
    frame->cmd_type = load_u32(bytes);
    switch (frame->cmd_type) {
        case TARNEL_WIRE_CMD_REGISTER:
            if (size != TARNEL_WIRE_REGISTER_SIZE) {
                return fail(error,
                            "registration message is " + std::to_string(size) + " bytes, not 76");
            }
            if (!decode_name(bytes + TARNEL_WIRE_NAME_OFFSET, true, frame, error)) return false;
            frame->reg_word = load_u32(bytes + TARNEL_WIRE_REG_WORD_OFFSET);
            frame->reg_byte = bytes[TARNEL_WIRE_REG_BYTE_OFFSET];
            return true;
        case TARNEL_WIRE_CMD_REQUEST: {
            if (size < TARNEL_WIRE_REQUEST_HEADER) {
                return fail(error, "request message of " + std::to_string(size) +
                                           " bytes is shorter than its 88-byte header");
            }
            if (size > TARNEL_WIRE_MAX_MESSAGE) {
                return fail(error, "request message of " + std::to_string(size) +
                                           " bytes exceeds the limit of 65539");
            }
            uint32_t payload_size = load_u32(bytes + TARNEL_WIRE_PAYLOAD_SIZE_OFFSET);
            // The header check above keeps this subtraction from wrapping. A 100-byte message must
            // say 12 here, and one of 88 bytes must say 0.
            if (payload_size != size - TARNEL_WIRE_REQUEST_HEADER) {
                return fail(error, "payload_size " + std::to_string(payload_size) +
                                           " disagrees with the " +
                                           std::to_string(size - TARNEL_WIRE_REQUEST_HEADER) +
                                           " payload bytes in the message");
            }
            // Unlike in a registration, bytes after the NUL are ignored.
            if (!decode_name(bytes + TARNEL_WIRE_NAME_OFFSET, false, frame, error)) return false;
            frame->word0 = load_u32(bytes + TARNEL_WIRE_WORD0_OFFSET);
            frame->word1 = load_u32(bytes + TARNEL_WIRE_WORD1_OFFSET);
            frame->word2 = load_u32(bytes + TARNEL_WIRE_WORD2_OFFSET);
            frame->command = load_u32(bytes + TARNEL_WIRE_COMMAND_OFFSET);
            frame->payload_size = payload_size;
            // Not copied, so the message must outlive the frame. When payload_size is 0 this
            // points just past the message and must not be read.
            frame->payload = bytes + TARNEL_WIRE_PAYLOAD_OFFSET;
            return true;
        }
        default:
            return fail(error, "unknown cmd_type " + std::to_string(frame->cmd_type) +
                                       " (1 registration, 2 request)");
    }
}

}  // namespace tarnel_frames

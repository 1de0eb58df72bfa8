// SPDX-License-Identifier: Apache-2.0
// The two sides of the wire agree: the library's records (src/records.h) and
// the device's layout (driver/tarnel_wire.h) are written apart on purpose, and
// this compile-time check holds them to the same bytes. The device's list of
// services, which the library's service table expands, is held to the tests'
// own list (tests/common/wire.h) and to the public service ids; the table's
// lookups are checked at run time, by Commands.EveryServiceOfTheDevice.
#include <stddef.h>
#include <stdint.h>

#include <iterator>

#include "records.h"
#include "tarnel_wire.h"
#include "wire.h"

static_assert(CMD_TYPE_SIZE == TARNEL_WIRE_NAME_OFFSET, "the record follows cmd_type");
static_assert(TARNEL_CMD_REGISTER == TARNEL_WIRE_CMD_REGISTER, "registration cmd_type");
static_assert(TARNEL_CMD_REQUEST == TARNEL_WIRE_CMD_REQUEST, "request cmd_type");
static_assert(SERVICE_NAME_LEN == TARNEL_WIRE_NAME_SIZE, "name field");

// A record's field sits where the device reads it: behind the cmd_type.
#define AT_WIRE_OFFSET(record, field, offset)                          \
    static_assert(CMD_TYPE_SIZE + offsetof(record, field) == (offset), \
                  #record "." #field " at " #offset)

static_assert(CMD_TYPE_SIZE + sizeof(reg_record) == TARNEL_WIRE_REGISTER_SIZE, "registration");
AT_WIRE_OFFSET(reg_record, name, TARNEL_WIRE_NAME_OFFSET);
AT_WIRE_OFFSET(reg_record, reg_word, TARNEL_WIRE_REG_WORD_OFFSET);
AT_WIRE_OFFSET(reg_record, reg_byte, TARNEL_WIRE_REG_BYTE_OFFSET);

static_assert(CMD_TYPE_SIZE + sizeof(req_record) == TARNEL_WIRE_REQUEST_HEADER, "request header");
static_assert(CMD_TYPE_SIZE + sizeof(req_record) == TARNEL_WIRE_PAYLOAD_OFFSET, "payload");
AT_WIRE_OFFSET(req_record, name, TARNEL_WIRE_NAME_OFFSET);
AT_WIRE_OFFSET(req_record, word0, TARNEL_WIRE_WORD0_OFFSET);
AT_WIRE_OFFSET(req_record, word1, TARNEL_WIRE_WORD1_OFFSET);
AT_WIRE_OFFSET(req_record, word2, TARNEL_WIRE_WORD2_OFFSET);
AT_WIRE_OFFSET(req_record, command, TARNEL_WIRE_COMMAND_OFFSET);
AT_WIRE_OFFSET(req_record, payload_size, TARNEL_WIRE_PAYLOAD_SIZE_OFFSET);

static_assert(CMD_TYPE_SIZE + MAX_RECORD_SIZE == TARNEL_WIRE_MAX_MESSAGE, "largest message");
static_assert(TARNEL_MAX_PAYLOAD_SIZE == TARNEL_WIRE_MAX_PAYLOAD, "largest payload");
static_assert(RESPONSE_BUF_SIZE == TARNEL_WIRE_RESPONSE_SIZE, "one response");

// The services: the device's list, row for row the tests' list.
#define DEVICE_SERVICE(id, name) wire::Service{id, name},
constexpr wire::Service kDeviceServices[] = {TARNEL_WIRE_SERVICES(DEVICE_SERVICE)};
#undef DEVICE_SERVICE

constexpr bool same_text(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

constexpr bool same_services() {
    if (std::size(kDeviceServices) != std::size(wire::kServices)) return false;
    for (size_t i = 0; i < std::size(kDeviceServices); ++i) {
        // A service's id is its place in the list: the driver counts so.
        if (kDeviceServices[i].id != static_cast<int32_t>(i)) return false;
        if (kDeviceServices[i].id != wire::kServices[i].id) return false;
        if (!same_text(kDeviceServices[i].name, wire::kServices[i].name)) return false;
    }
    return true;
}

constexpr int32_t device_id(const char *name) {
    for (const wire::Service &service : kDeviceServices) {
        if (same_text(service.name, name)) return service.id;
    }
    return -1;
}

static_assert(same_services(), "the services, their ids and names, as the tests list them");
static_assert(TARNEL_SERVICE_ZAL == device_id("ZAL"), "TARNEL_SERVICE_ZAL");
static_assert(TARNEL_SERVICE_QEN == device_id("QEN"), "TARNEL_SERVICE_QEN");

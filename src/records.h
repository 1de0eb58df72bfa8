// SPDX-License-Identifier: Apache-2.0
// Wire layout of the messages written to the device: a 32-bit cmd_type at
// offset 0, then one record, in host byte order.
#ifndef TARNEL_RECORDS_H
#define TARNEL_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "tarnel_internal.h"

struct service_entry {
    int32_t id;
    char name[SERVICE_NAME_LEN];
};

struct reg_record {
    char name[SERVICE_NAME_LEN];
    uint32_t reg_word;
    uint8_t reg_byte;
    uint8_t padding[3];
};

// Fixed part of a request record; payload_size payload bytes follow it.
struct req_record {
    char name[SERVICE_NAME_LEN];
    uint32_t word0;
    uint32_t word1;
    uint32_t word2;
    uint32_t command;
    uint32_t payload_size;
};

constexpr size_t CMD_TYPE_SIZE = sizeof(uint32_t);
constexpr size_t MAX_RECORD_SIZE = UINT16_MAX;

// The wire layout, byte offsets written out as the device reads them.
// NOLINTBEGIN(readability-magic-numbers)
static_assert(sizeof(reg_record) == 72, "registration record is 72 bytes");
static_assert(offsetof(reg_record, reg_word) == 64, "reg_word at 64");
static_assert(offsetof(reg_record, reg_byte) == 68, "reg_byte at 68");

static_assert(sizeof(req_record) == 84, "request record's fixed part is 84 bytes");
static_assert(offsetof(req_record, word0) == 64, "word0 at 64");
static_assert(offsetof(req_record, word1) == 68, "word1 at 68");
static_assert(offsetof(req_record, word2) == 72, "word2 at 72");
static_assert(offsetof(req_record, command) == 76, "command at 76");
static_assert(offsetof(req_record, payload_size) == 80, "payload_size at 80");

// From word0 on, a request record is the caller's tarnel_request verbatim.
// tests/interface/request_layout.c restates these offsets on purpose, as a C
// caller of the public header alone sees them on the target.
static_assert(offsetof(tarnel_request, word0) == 0, "request starts with word0");
static_assert(offsetof(tarnel_request, payload_size) == 16, "payload_size at 16");
static_assert(offsetof(tarnel_request, payload) == 20, "payload at 20");
// NOLINTEND(readability-magic-numbers)
static_assert(sizeof(req_record) - offsetof(req_record, word0) == offsetof(tarnel_request, payload),
              "request record mirrors tarnel_request");

static_assert(sizeof(req_record) + TARNEL_MAX_PAYLOAD_SIZE == MAX_RECORD_SIZE,
              "largest request fills the 16-bit record length");

#endif  // TARNEL_RECORDS_H

/* SPDX-License-Identifier: (GPL-2.0 OR Apache-2.0) */
/*
 * The device's side of the wire: the messages written to /dev/tarnel and the
 * echo service's response, in byte offsets, and the services behind it. The
 * kernel driver and every user space stand-in of the device (the emulator,
 * the tarnel tool, the frame decoder) include this one header, and the library
 * takes its service table from it; a new service or field goes here. The
 * library keeps its own view of the message bytes in src/records.h, and a test
 * checks the two against each other.
 *
 * Plain C, constants and macros only, no includes: it builds in the kernel, in
 * C and in C++ alike.
 *
 * A message is one write: a 32-bit cmd_type, then one record, every field in
 * the host's byte order.
 *
 *   registration (cmd_type 1), 76 bytes:
 *     4  name[64]      NUL-terminated service name, zero after the NUL
 *     68 reg_word      u32
 *     72 reg_byte      u8
 *     73 padding[3]    no meaning
 *
 *   request (cmd_type 2), 88 + payload_size bytes, at most 65539:
 *     4  name[64]      NUL-terminated service name
 *     68 word0, 72 word1, 76 word2, 80 command, 84 payload_size (u32 each)
 *     88 payload       payload_size bytes
 *
 * The echo response: 100 bytes of header, then as much of the request's
 * payload as fits in one 532-byte response:
 *
 *   0   magic         the bytes "ECHO"
 *   4   length        bytes of this response, header included (100..532)
 *   8   cmd_type      1 registration, 2 request: what is echoed
 *   12  sequence      the message's number on its connection, from 1
 *   16  name[64]      the service name, NUL-terminated, zero-filled
 *   80  word0         request: word0      registration: reg_word
 *   84  word1         request: word1      registration: reg_byte
 *   88  word2         request: word2      registration: 0
 *   92  command       request: command    registration: 0
 *   96  payload_size  request: its payload_size (all of it, also when the
 *                     echo carries less); registration: 0
 *   100 payload       the first min(payload_size, 432) payload bytes
 */
#ifndef TARNEL_WIRE_H
#define TARNEL_WIRE_H

/*
 * The services behind the device, one X(id, name) each, in the order of their
 * ids (0, 1, ...): a service's id is its place in the list. The driver, the
 * library's service table, the emulator, the frame decoder and the tool all
 * expand this list; the tests keep a list of their own and hold this one to
 * it.
 */
#define TARNEL_WIRE_SERVICES(X)			\
	X(0, "ZAL")				\
	X(1, "QEN")

/* The names alone, for an array by id: { TARNEL_WIRE_SERVICE_NAMES }. */
#define TARNEL_WIRE_SERVICE_NAME(id, name)	name,
#define TARNEL_WIRE_SERVICE_NAMES \
	TARNEL_WIRE_SERVICES(TARNEL_WIRE_SERVICE_NAME)

/* The messages. */
#define TARNEL_WIRE_CMD_REGISTER		1
#define TARNEL_WIRE_CMD_REQUEST			2
#define TARNEL_WIRE_NAME_SIZE			64
#define TARNEL_WIRE_NAME_OFFSET			4
#define TARNEL_WIRE_REGISTER_SIZE		76
#define TARNEL_WIRE_REG_WORD_OFFSET		68
#define TARNEL_WIRE_REG_BYTE_OFFSET		72
#define TARNEL_WIRE_REQUEST_HEADER		88	/* cmd_type and the fixed record */
#define TARNEL_WIRE_WORD0_OFFSET		68
#define TARNEL_WIRE_WORD1_OFFSET		72
#define TARNEL_WIRE_WORD2_OFFSET		76
#define TARNEL_WIRE_COMMAND_OFFSET		80
#define TARNEL_WIRE_PAYLOAD_SIZE_OFFSET		84
#define TARNEL_WIRE_PAYLOAD_OFFSET		88
#define TARNEL_WIRE_MAX_MESSAGE			65539	/* 4 + a record of 65535 bytes */
#define TARNEL_WIRE_MAX_PAYLOAD \
	(TARNEL_WIRE_MAX_MESSAGE - TARNEL_WIRE_REQUEST_HEADER)

/* The responses: the most one read returns, and the echo's layout. */
#define TARNEL_WIRE_RESPONSE_SIZE		532
#define TARNEL_WIRE_ECHO_MAGIC			"ECHO"
#define TARNEL_WIRE_ECHO_MAGIC_SIZE		4
#define TARNEL_WIRE_ECHO_LENGTH_OFFSET		4
#define TARNEL_WIRE_ECHO_CMD_TYPE_OFFSET	8
#define TARNEL_WIRE_ECHO_SEQUENCE_OFFSET	12
#define TARNEL_WIRE_ECHO_NAME_OFFSET		16
#define TARNEL_WIRE_ECHO_WORD0_OFFSET		80
#define TARNEL_WIRE_ECHO_WORD1_OFFSET		84
#define TARNEL_WIRE_ECHO_WORD2_OFFSET		88
#define TARNEL_WIRE_ECHO_COMMAND_OFFSET		92
#define TARNEL_WIRE_ECHO_PAYLOAD_SIZE_OFFSET	96
#define TARNEL_WIRE_ECHO_HEADER_SIZE		100
#define TARNEL_WIRE_ECHO_MAX_PAYLOAD \
	(TARNEL_WIRE_RESPONSE_SIZE - TARNEL_WIRE_ECHO_HEADER_SIZE)

#endif /* TARNEL_WIRE_H */

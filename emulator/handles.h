// SPDX-License-Identifier: Apache-2.0
// What each descriptor number is to the emulator, in a table indexed by the
// number: nothing (the program's own), one of the emulator's own descriptors,
// or a handle on an emulated device with the access its open gave.
//
// The table is static storage of atomics, zero at load: a call on any other
// descriptor costs one load from it, takes no lock and allocates nothing.
// Numbers from kTrackedHandles up are never the emulator's: a device handle
// duplicated that high is a plain socket end (docs/emulator.md).
#ifndef TARNEL_EMULATOR_HANDLES_H
#define TARNEL_EMULATOR_HANDLES_H

#include <stdint.h>

#include <atomic>

namespace tarnel_emulator {

constexpr int kTrackedHandles = 1 << 20;

// A slot's value: 0, kInternal, or device_slot(id, access).
constexpr uint32_t kInternal = 0xffffffffU;
constexpr uint32_t kCanRead = 1;
constexpr uint32_t kCanWrite = 2;

constexpr uint32_t device_slot(uint32_t id, uint32_t access) {
    return (id << 2) | access;
}
constexpr uint32_t slot_device(uint32_t slot) {
    return slot >> 2;
}
constexpr uint32_t slot_access(uint32_t slot) {
    return slot & (kCanRead | kCanWrite);
}
constexpr bool is_device_slot(uint32_t slot) {
    return slot != 0 && slot != kInternal;
}

// A close's wake-up, per device id below kWakeIds, as the driver's flush:
// with a read (or poll) of the device waiting, a message of no bytes wakes
// it with 0; with none, `wake_token` is left for the next read, which
// returns 0 before any response. Devices of higher ids always get the
// message, behind the responses already there.
constexpr uint32_t kWakeIds = 4096;
extern std::atomic<bool> wake_token[kWakeIds];
extern std::atomic<int> waiting_reads[kWakeIds];  // reads and polls in progress

extern std::atomic<uint32_t> handle_slots[kTrackedHandles];
extern std::atomic<int> highest_slot;  // the highest number ever given a slot

inline uint32_t slot_of(int fd) {
    if (fd < 0 || fd >= kTrackedHandles) return 0;
    return handle_slots[fd].load(std::memory_order_acquire);
}

// Gives `fd` a slot (0 clears it); false when the number is too high to track.
bool set_slot(int fd, uint32_t value);
// Clears `fd`'s slot if it still holds `expected`.
void clear_slot(int fd, uint32_t expected);

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_HANDLES_H

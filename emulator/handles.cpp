// SPDX-License-Identifier: Apache-2.0
#include "handles.h"

namespace tarnel_emulator {

std::atomic<uint32_t> handle_slots[kTrackedHandles];
std::atomic<bool> wake_token[kWakeIds];
std::atomic<int> waiting_reads[kWakeIds];
std::atomic<int> highest_slot{-1};

bool set_slot(int fd, uint32_t value) {
    if (fd < 0 || fd >= kTrackedHandles) return value == 0;
    if (value != 0) {
        int highest = highest_slot.load(std::memory_order_relaxed);
        while (highest < fd &&
               !highest_slot.compare_exchange_weak(highest, fd, std::memory_order_release)) {
        }
    }
    handle_slots[fd].store(value, std::memory_order_release);
    return true;
}

void clear_slot(int fd, uint32_t expected) {
    if (fd < 0 || fd >= kTrackedHandles) return;
    handle_slots[fd].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

}  // namespace tarnel_emulator

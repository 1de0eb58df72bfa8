// SPDX-License-Identifier: Apache-2.0
// The text of an errno value for messages.
#ifndef TARNEL_DEVICE_ERROR_TEXT_H
#define TARNEL_DEVICE_ERROR_TEXT_H

#include <string>

namespace tarnel_device {

// What strerror says of `error`, without strerror's buffer, which other
// threads may share.
std::string error_text(int error);

}  // namespace tarnel_device

#endif  // TARNEL_DEVICE_ERROR_TEXT_H

// SPDX-License-Identifier: Apache-2.0
// A list in words for a message: "ZAL, QEN, 0, 1 or *", "ZAL and QEN".
#ifndef TARNEL_TEXT_LIST_TEXT_H
#define TARNEL_TEXT_LIST_TEXT_H

#include <stddef.h>

#include <string>
#include <vector>

namespace tarnel_text {

// The items separated by ", ", the last two by `last` (" and ", " or ").
inline std::string list_text(const std::vector<std::string> &items, const char *last) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? last : ", ";
        text += items[i];
    }
    return text;
}

}  // namespace tarnel_text

#endif  // TARNEL_TEXT_LIST_TEXT_H

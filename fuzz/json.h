// SPDX-License-Identifier: Apache-2.0
// A strict reader of one JSON text (RFC 8259): what a consumer of the tool's
// --json lines would accept. Strings must be valid UTF-8 and hold no raw
// control characters; it reads them into UTF-8.
#ifndef TARNEL_FUZZ_JSON_H
#define TARNEL_FUZZ_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// Parses a whole JSON text by recursive descent into a tree of JsonValue nodes, or stops at the
// first error and reports its offset. read() starts value_of(), which picks a branch from a single
// character; object() and array() share the loop in elements() and call value_of() again one level
// deeper. The parsing methods move a common cursor, at_, past what they accept, while a failure
// leaves its reason in error_ and passes false up the chain. A reader serves one read(), since the
// cursor is never rewound.
struct JsonValue {
    // Tells which of the fields below is in use; for null and booleans they all stay empty.
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    std::string text;  // a number as written, a string's decoded UTF-8
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // Searches in text order. The reader keeps repeated keys, so the first of them wins here. The
    // result is null for a missing key and for a value that is not an object, and it points into
    // `members`, so it lasts only while that vector is unchanged.
    const JsonValue *member(const std::string &key) const {
        for (const auto &[name, value] : members) {
            if (name == key) return &value;
        }
        return nullptr;
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string &text) : text_(text) {}

    // The whole text as one value; false with the reason otherwise.
    bool read(JsonValue *value, std::string *error) {
        skip_blanks();
        if (!value_of(value, 0)) {
            *error = error_ + " at offset " + std::to_string(at_);
            return false;
        }
        skip_blanks();
        // Only blanks may follow the value. The text "01" is refused here, because number() stops
        // after a leading zero and leaves the 1 unread.
        if (at_ != text_.size()) {
            *error = "text after the value at offset " + std::to_string(at_);
            return false;
        }
        return true;
    }

  private:
    // Bounds the recursion, and with it the stack, for input such as a long run of '['. The
    // outermost value has depth 0, so 65 arrays may nest, but the innermost of them must be empty:
    // a value inside it would have depth 65.
    static constexpr int kMaxDepth = 64;

    bool fail(const char *reason) {
        error_ = reason;
        return false;
    }
    bool more() const { return at_ < text_.size(); }
    // Gives NUL at the end of the text, so callers can compare without a bounds check of their
    // own. A real NUL byte looks the same, but no token starts with one, so it is refused as well.
    char peek() const { return more() ? text_[at_] : '\0'; }
    void skip_blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }
    bool literal(const char *word) {
        const std::string w = word;
        // compare() stops at the end of the text, so a cut-off word such as "tru" just compares
        // unequal.
        if (text_.compare(at_, w.size(), w) != 0) return fail("bad literal");
        at_ += w.size();
        return true;
    }

    bool value_of(JsonValue *value, int depth) {
        if (depth > kMaxDepth) return fail("too deep");
        switch (peek()) {
            case '{':
                return object(value, depth);
            case '[':
                return array(value, depth);
            case '"':
                value->kind = JsonValue::kString;
                return string(&value->text);
            case 't':
                value->kind = JsonValue::kBool;
                return literal("true");
            case 'f':
                value->kind = JsonValue::kBool;
                return literal("false");
            case 'n':
                value->kind = JsonValue::kNull;
                return literal("null");
            // Whatever starts no other value comes here, the end of the text included, and
            // number() refuses it as "bad value".
            default:
                value->kind = JsonValue::kNumber;
                return number(&value->text);
        }
    }

    // What an object and an array share: from the opening bracket to `close`,
    // elements read by `element` and separated by commas.
    template <typename Element>
    bool elements(char close, const char *expected, const Element &element) {
        ++at_;
        skip_blanks();
        if (peek() == close) {
            ++at_;
            return true;
        }
        // A comma always demands another element: in "[1,]" the second round meets ']' where a
        // value must start, and fails. The empty case is therefore handled before the loop.
        for (;;) {
            skip_blanks();
            if (!element()) return false;
            skip_blanks();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() != close) return fail(expected);
            ++at_;
            return true;
        }
    }

    bool object(JsonValue *value, int depth) {
        value->kind = JsonValue::kObject;
        return elements('}', "',' or '}' expected", [&] {
            std::string key;
            // This replaces any more exact reason that string() left in error_.
            if (peek() != '"' || !string(&key)) return fail("bad key");
            skip_blanks();
            if (peek() != ':') return fail("':' expected");
            ++at_;
            skip_blanks();
            JsonValue member;
            if (!value_of(&member, depth + 1)) return false;
            value->members.emplace_back(std::move(key), std::move(member));
            return true;
        });
    }

    bool array(JsonValue *value, int depth) {
        value->kind = JsonValue::kArray;
        return elements(']', "',' or ']' expected", [&] {
            JsonValue item;
            if (!value_of(&item, depth + 1)) return false;
            value->items.push_back(std::move(item));
            return true;
        });
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the grammar and keeps the characters as written. Nothing is converted, so a long
    // number can neither overflow nor lose digits.
    bool number(std::string *out) {
        const size_t start = at_;
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            ++at_;
        } else if (digit(peek())) {
            while (digit(peek())) ++at_;
        } else {
            return fail("bad value");
        }
        if (peek() == '.') {
            ++at_;
            if (!digit(peek())) return fail("digit expected after '.'");
            while (digit(peek())) ++at_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digit(peek())) return fail("digit expected in exponent");
            while (digit(peek())) ++at_;
        }
        *out = text_.substr(start, at_ - start);
        return true;
    }

    // Cuts the code point into groups of six bits behind a lead byte that tells the length: 0xe9
    // becomes 0xc3 0xa9. The caller has already ruled out surrogates, and a joined pair cannot
    // exceed 0x10ffff.
    static void put_utf8(uint32_t code, std::string *out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xc0 | code >> 6);
            *out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xe0 | code >> 12);
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
            *out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | code >> 18);
            *out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
            *out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    bool hex4(uint32_t *code) {
        // Checked once for all four digits, so the loop can index the text directly.
        if (at_ + 4 > text_.size()) return fail("short \\u escape");
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            uint32_t v;
            if (digit(c)) {
                v = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return fail("bad \\u escape");
            }
            *code = *code << 4 | v;
        }
        return true;
    }

    // One UTF-8 sequence as it stands in the text, checked.
    bool utf8(std::string *out) {
        const auto lead = static_cast<uint8_t>(text_[at_]);
        size_t length;
        uint32_t code;
        uint32_t least;
        // The bytes 0xc0 and 0xc1 could only begin overlong forms, and those from 0xf5 up only
        // codes past 0x10ffff, so no branch takes them.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2, code = lead & 0x1fu, least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3, code = lead & 0x0fu, least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4, code = lead & 0x07u, least = 0x10000;
        } else {
            return fail("invalid UTF-8 lead byte");
        }
        if (at_ + length > text_.size()) return fail("truncated UTF-8 sequence");
        for (size_t i = 1; i < length; ++i) {
            const auto next = static_cast<uint8_t>(text_[at_ + i]);
            if ((next & 0xc0) != 0x80) return fail("invalid UTF-8 continuation byte");
            code = code << 6 | (next & 0x3fu);
        }
        // `least` is the smallest code that needs this length: 0xe0 0x80 0x80 decodes to 0, below
        // 0x800, and is refused as overlong. 0xed 0xa0 0x80 gives 0xd800, a surrogate, which UTF-8
        // may not carry.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return fail("invalid UTF-8 sequence");
        }
        out->append(text_, at_, length);
        // The cursor moves only after all checks, so a reported offset is that of the lead byte.
        at_ += length;
        return true;
    }

    // Appends to `out` without clearing it, so callers pass an empty string. They must also have
    // seen the opening quote, which is skipped unchecked.
    bool string(std::string *out) {
        ++at_;  // the opening quote
        for (;;) {
            if (!more()) return fail("unterminated string");
            const auto c = static_cast<uint8_t>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return fail("raw control character in a string");
            if (c >= 0x80) {
                if (!utf8(out)) return false;
                continue;
            }
            ++at_;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (!more()) return fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    *out += e;
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    uint32_t code;
                    if (!hex4(&code)) return false;
                    // A low surrogate is valid only as the second half of a pair, and that half is
                    // consumed below together with its high one.
                    if (code >= 0xdc00 && code <= 0xdfff) return fail("lone low surrogate");
                    if (code >= 0xd800 && code <= 0xdbff) {
                        uint32_t low;
                        if (text_.compare(at_, 2, "\\u") != 0) return fail("lone high surrogate");
                        at_ += 2;
                        if (!hex4(&low)) return false;
                        if (low < 0xdc00 || low > 0xdfff) return fail("bad low surrogate");
                        // Each half carries ten bits: for d83d and de00 this is 0x10000 + 0xf400 +
                        // 0x200 = 0x1f600.
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    }
                    put_utf8(code, out);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
    }

    // A reference, not a copy: the string must outlive the reader and must not change during
    // read().
    const std::string &text_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace fuzz

#endif  // TARNEL_FUZZ_JSON_H

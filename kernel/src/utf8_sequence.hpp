#pragma once

#include <cstddef>

namespace tolsa {

// One UTF-8 sequence of two to four bytes, decoded.
struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;  // 0: the lead byte does not start a well-formed sequence
};

// Decodes the well-formed sequence (Unicode table 3-7) that starts at p[0] >= 0x80, of at most
// `available` bytes. Overlong forms, encoded surrogates, values above U+10FFFF and truncated
// sequences are not well formed.
[[nodiscard]] constexpr Utf8Sequence decode_utf8_sequence(const unsigned char* p,
                                                          std::size_t available) noexcept {
    const auto continues = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const unsigned char lead = p[0];
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (available >= 2 && continues(p[1])) {
            return {static_cast<char32_t>((lead & 0x1Fu) << 6 | (p[1] & 0x3Fu)), 2};
        }
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        if (available >= 3 && p[1] >= lo && p[1] <= hi && continues(p[2])) {
            return {static_cast<char32_t>((lead & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)), 3};
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        if (available >= 4 && p[1] >= lo && p[1] <= hi && continues(p[2]) && continues(p[3])) {
            return {static_cast<char32_t>((lead & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 |
                                          (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu)),
                    4};
        }
    }
    return {0, 0};
}

}  // namespace tolsa

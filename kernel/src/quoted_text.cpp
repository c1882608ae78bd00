#include "quoted_text.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include <utf8proc.h>

#include "utf8_sequence.hpp"

namespace tolsa {

namespace {

// Emoji modifiers share the grapheme "Extend" break class with the combining marks, but they are
// printable symbols (category Sk), not grapheme-extending characters.
constexpr char32_t kEmojiModifierFirst = 0x1F3FB;
constexpr char32_t kEmojiModifierLast = 0x1F3FF;

// Invalid UTF-8 bytes (0x80..0xFF) are written as the escapes \u{dc80}..\u{dcff}: the lone
// low surrogate U+DC00 + byte, the mapping Python knows as "surrogateescape". Well-formed UTF-8
// never encodes a surrogate, so these escapes cannot stem from valid text; the rendering stays
// lossless, deterministic and itself valid UTF-8.
constexpr char32_t kInvalidByteBase = 0xDC00;

constexpr bool is_plain_ascii(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

void append_unicode_escape(std::string& out, std::uint32_t code_point) {
    std::array<char, 16> buf{'\\', 'u', '{'};
    // 16 bytes hold the prefix, up to 8 hex digits of any 32-bit value and the brace.
    char* end = std::to_chars(buf.data() + 3, buf.data() + buf.size() - 1, code_point, 16).ptr;
    *end++ = '}';
    out.append(buf.data(), end);
}

}  // namespace

// True exactly for the code points that quoted text writes as \u{hex}: tab, carriage return,
// line feed and NUL have their own short escapes and give false.
bool needs_unicode_escape(char32_t code_point) noexcept {
    if (code_point < 0x80) {
        if (code_point == '\t' || code_point == '\r' || code_point == '\n' || code_point == 0) return false;
        return code_point < 0x20 || code_point == 0x7F;
    }
    if (code_point > 0x10FFFF) return true;
    const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
    switch (property->category) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: return true;
        default: break;
    }
    return property->boundclass == UTF8PROC_BOUNDCLASS_EXTEND &&
           (code_point < kEmojiModifierFirst || code_point > kEmojiModifierLast);
}

std::string quoted_text(std::string_view utf8) {
    std::string out;
    append_quoted_text(out, utf8);
    return out;
}

void append_quoted_text(std::string& out, std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    out.reserve(out.size() + size + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < size) {
        // Copy the longest run that needs no look-up in one go.
        std::size_t run_end = i;
        while (run_end < size && is_plain_ascii(bytes[run_end])) ++run_end;
        out.append(utf8.data() + i, run_end - i);
        i = run_end;
        if (i == size) break;

        const unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default: append_unicode_escape(out, c); break;
            }
            ++i;
            continue;
        }

        const Utf8Sequence decoded = decode_utf8_sequence(bytes + i, size - i);
        if (decoded.length == 0) {
            append_unicode_escape(out, kInvalidByteBase + c);
            ++i;
        } else {
            if (needs_unicode_escape(decoded.code_point)) {
                append_unicode_escape(out, decoded.code_point);
            } else {
                out.append(utf8.data() + i, decoded.length);
            }
            i += decoded.length;
        }
    }
    out.push_back('"');
}

}  // namespace tolsa

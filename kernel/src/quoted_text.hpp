#pragma once

#include <string>
#include <string_view>

namespace tolsa {

// Whether a code point is written as \u{hex} in quoted text: control, format, surrogate,
// private-use, unassigned and separator characters other than the ASCII space, and every
// grapheme-extending character.
[[nodiscard]] bool needs_unicode_escape(char32_t code_point) noexcept;

// The text between double quotes, with \" \\ \t \r \n \0 and \u{hex} escapes.
[[nodiscard]] std::string quoted_text(std::string_view utf8);

// Appends quoted_text(utf8) to out.
void append_quoted_text(std::string& out, std::string_view utf8);

}  // namespace tolsa

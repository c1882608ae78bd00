#pragma once

// Docstrings with text signatures, composed at compile time.
//
// The interpreter reads a text signature from the start of a docstring slot: the callable's
// name, the signature, a line feed, "--" and two line feeds, then the docstring proper. It then
// shows the signature as __text_signature__ and the rest as __doc__.
//
//   constexpr const char* doc = signed_doc<"StateDelta", "(dimension, from_value=0.0)",
//                                          "A single dimension of state change...">;
//   constexpr const char* method_doc = signed_doc<"certify", "($self, action)", "Certify...">;
//
// The result is a constant of static storage, so it needs no once-only initialisation.

#include <algorithm>
#include <array>
#include <cstddef>

namespace tolsa::py {

// A string literal usable as a template argument.
template <std::size_t N>
struct Text {
    char chars[N]{};
    consteval Text(const char (&literal)[N]) { std::copy_n(literal, N, chars); }
    [[nodiscard]] static constexpr std::size_t size() noexcept { return N - 1; }
};

namespace detail {

template <Text... Parts>
consteval auto join() {
    std::array<char, (Parts.size() + ... + 1)> joined{};
    std::size_t at = 0;
    ((at = static_cast<std::size_t>(
          std::copy_n(Parts.chars, Parts.size(), joined.begin() + static_cast<std::ptrdiff_t>(at)) -
          joined.begin())),
     ...);
    joined[at] = '\0';
    return joined;
}

template <Text... Parts>
inline constexpr auto joined = join<Parts...>();

}  // namespace detail

// Name and signature, "\n--\n\n", docstring.
template <Text Name, Text Signature, Text Doc>
inline constexpr const char* signed_doc = detail::joined<Name, Signature, "\n--\n\n", Doc>.data();

}  // namespace tolsa::py

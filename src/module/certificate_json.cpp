#include "certificate_json.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "utf8_sequence.hpp"

namespace tolsa::py {
namespace {

// What each byte below 0x80 needs inside a JSON string: nothing (0), a two-character escape (the
// letter after the backslash) or a \u00xx escape ('u').
constexpr std::array<char, 128> kEscapes = [] {
    std::array<char, 128> table{};
    for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

struct InvalidByte {
    std::size_t index;
    unsigned char byte;
};

// Appends `text` as a JSON string: the quote, the backslash and the control characters escaped,
// everything else (DEL, the slash and all non-ASCII characters) as its own UTF-8. Text that is
// not well-formed UTF-8 reports its first offending byte instead.
std::expected<void, InvalidByte> append_json_string(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out.push_back('"');
    std::size_t i = 0;
    while (i < size) {
        // The longest run copied as it stands.
        std::size_t run_end = i;
        while (run_end < size) {
            const unsigned char c = bytes[run_end];
            if (c < 0x80) {
                if (kEscapes[c] != 0) break;
                ++run_end;
            } else {
                const std::size_t length = decode_utf8_sequence(bytes + run_end, size - run_end).length;
                if (length == 0) break;
                run_end += length;
            }
        }
        out.append(text.data() + i, run_end - i);
        i = run_end;
        if (i == size) break;

        const unsigned char c = bytes[i];
        if (c >= 0x80) return std::unexpected(InvalidByte{i, c});
        const char escape = kEscapes[c];
        if (escape == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const char sequence[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
            out.append(sequence, sizeof sequence);
        } else {
            out.push_back('\\');
            out.push_back(escape);
        }
        ++i;
    }
    out.push_back('"');
    return {};
}

}  // namespace

std::expected<std::string, std::string> render_certificate_json(const CertificateDocument& document) {
    // The members in byte order of their keys.
    const std::array<std::pair<std::string_view, std::string_view>, 6> members{{
        {"action_id", document.action_id},
        {"agent_id", document.agent_id},
        {"certificate_id", document.certificate_id},
        {"decision", document.decision},
        {"deterministic_hash", document.deterministic_hash},
        {"zone", document.zone},
    }};

    // Braces, line feeds, indents, quotes and separators come to under 128 characters; a few
    // escapes fit in the rest, so one allocation is the rule.
    std::size_t size = 192;
    for (const auto& [key, value] : members) size += key.size() + value.size();
    std::string out;
    out.reserve(size);

    out.append("{\n");
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out.append(",\n");
        first = false;
        out.append("  \"").append(key).append("\": ");
        if (const auto written = append_json_string(out, value); !written) {
            std::array<char, 96> message;
            const int length = std::snprintf(message.data(), message.size(),
                                             "invalid UTF-8 byte at index %zu: 0x%02X in member \"%.*s\"",
                                             written.error().index, written.error().byte,
                                             static_cast<int>(key.size()), key.data());
            return std::unexpected(std::string(message.data(), static_cast<std::size_t>(length)));
        }
    }
    out.append("\n}");
    return out;
}

}  // namespace tolsa::py

#pragma once

// The certificate's JSON document: six string members in key order, two-space pretty layout, no
// trailing line feed. Pure C++; SafetyCertificate.to_json wraps it.

#include <expected>
#include <string>
#include <string_view>

namespace tolsa::py {

struct CertificateDocument {
    std::string_view action_id;
    std::string_view agent_id;
    std::string_view certificate_id;
    std::string_view decision;
    std::string_view deterministic_hash;
    std::string_view zone;
};

// The document, or the JSON writer's error message (text that is not valid UTF-8).
[[nodiscard]] std::expected<std::string, std::string> render_certificate_json(
    const CertificateDocument& document);

}  // namespace tolsa::py

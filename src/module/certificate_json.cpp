#include "certificate_json.hpp"

#include <nlohmann/json.hpp>

namespace tolsa::py {

std::expected<std::string, std::string> render_certificate_json(const CertificateDocument& document) {
    // A JSON object keeps its members in a map ordered by key, so they are written in byte order
    // of the keys whatever the order in which they are set.
    nlohmann::json object = nlohmann::json::object();
    object["action_id"] = document.action_id;
    object["agent_id"] = document.agent_id;
    object["certificate_id"] = document.certificate_id;
    object["decision"] = document.decision;
    object["deterministic_hash"] = document.deterministic_hash;
    object["zone"] = document.zone;
    try {
        // Indent 2, non-ASCII written as UTF-8, control characters as \b \t \n \f \r or \u00xx.
        return object.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace tolsa::py

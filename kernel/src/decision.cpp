/*
 * Renders a Decision as one line of text, with its warnings or reason quoted and escaped, and
 * gives zones their display names.
 */
#include "decision.hpp"

#include "quoted_text.hpp"

namespace tolsa {

namespace {

// Holds a reference, so the const operators can still append; the target string must outlive the
// writer.
struct DecisionTextWriter {
    std::string& out;

    void operator()(const Certified&) const { out += "Certified"; }

    void operator()(const CertifiedWithWarning& d) const {
        out += "CertifiedWithWarning { warnings: [";
        bool first = true;
        for (const std::string& warning : d.warnings) {
            // Warnings a and b give ["a", "b"]; an empty list gives [].
            if (!first) out += ", ";
            first = false;
            append_quoted_text(out, warning);
        }
        out += "] }";
    }

    void operator()(const EscalateToHuman& d) const { reason("EscalateToHuman", d.reason); }
    void operator()(const Blocked& d) const { reason("Blocked", d.reason); }

    void reason(std::string_view name, const std::string& text) const {
        out += name;
        out += " { reason: ";
        append_quoted_text(out, text);
        out += " }";
    }
};

}  // namespace

std::string_view zone_name(Zone zone) noexcept {
    switch (zone) {
        case Zone::Safe: return "Safe";
        case Zone::Caution: return "Caution";
        case Zone::Danger: return "Danger";
    }
    // Reached only by a value outside the three cases, such as a cast integer.
    return "Unknown";
}

std::string decision_text(const Decision& decision) {
    std::string out;
    std::visit(DecisionTextWriter{out}, decision);
    return out;
}

}  // namespace tolsa

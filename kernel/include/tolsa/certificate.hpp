#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contracts.hpp"
#include "decision.hpp"
#include "records.hpp"
#include "utc_time.hpp"

namespace tolsa {

class CertificateBuilder;

// The sealed outcome of one certification. Immutable; its hash covers the canonical string.
class Certificate {
public:
    // Seals the builder's content, as CertificateBuilder::build does; this form lets a
    // certificate be made in place, inside a std::expected for instance.
    explicit Certificate(CertificateBuilder&& builder);

    // Read access. The `&&` forms, on a certificate about to be discarded, move the field out.
    [[nodiscard]] const std::string& certificate_id() const& noexcept { return certificate_id_; }
    [[nodiscard]] std::string certificate_id() && noexcept { return std::move(certificate_id_); }
    [[nodiscard]] const std::string& action_id() const& noexcept { return action_id_; }
    [[nodiscard]] std::string action_id() && noexcept { return std::move(action_id_); }
    [[nodiscard]] const std::string& agent_id() const& noexcept { return agent_id_; }
    [[nodiscard]] std::string agent_id() && noexcept { return std::move(agent_id_); }
    [[nodiscard]] const UtcTime& decided_at() const noexcept { return decided_at_; }
    [[nodiscard]] const Margins& margins() const& noexcept { return margins_; }
    [[nodiscard]] Margins margins() && noexcept { return std::move(margins_); }
    [[nodiscard]] const Decision& decision() const noexcept { return decision_; }
    // The decision text, rendered once when the certificate was sealed.
    [[nodiscard]] const std::string& decision_text() const& noexcept { return decision_text_; }
    [[nodiscard]] std::string decision_text() && noexcept { return std::move(decision_text_); }
    [[nodiscard]] Zone zone() const noexcept { return zone_; }
    [[nodiscard]] const std::optional<std::string>& binding_constraint() const& noexcept {
        return binding_constraint_;
    }
    [[nodiscard]] std::optional<std::string> binding_constraint() && noexcept {
        return std::move(binding_constraint_);
    }
    [[nodiscard]] std::optional<double> drift_budget() const noexcept { return drift_budget_; }
    // The adapter's context as a JSON value; a deferred one is built now, from this certificate's
    // margins.
    [[nodiscard]] std::optional<nlohmann::json> domain_context() const {
        return domain_context_.value_for(margins_);
    }
    [[nodiscard]] const std::string& deterministic_hash() const& noexcept { return deterministic_hash_; }
    [[nodiscard]] std::string deterministic_hash() && noexcept { return std::move(deterministic_hash_); }

private:
    std::string certificate_id_;
    std::string action_id_;
    std::string agent_id_;
    UtcTime decided_at_;
    Margins margins_;
    Decision decision_;
    std::string decision_text_;
    Zone zone_ = Zone::Safe;
    std::optional<std::string> binding_constraint_;
    std::optional<double> drift_budget_;
    DomainContext domain_context_;
    std::string deterministic_hash_;
};

// Collects a certificate's content; `build` seals it, moving everything in.
class CertificateBuilder {
public:
    CertificateBuilder(std::string action_id, std::string agent_id, UtcTime decided_at);

    CertificateBuilder& with_margins(Margins margins);
    CertificateBuilder& decision(Decision decision);
    CertificateBuilder& zone(Zone zone);
    CertificateBuilder& binding_constraint(std::string name);
    CertificateBuilder& drift_budget(double budget);
    CertificateBuilder& domain_context(DomainContext context);

    // Unset decision and zone default to Certified and Safe.
    [[nodiscard]] Certificate build() &&;

private:
    friend class Certificate;

    std::string action_id_;
    std::string agent_id_;
    UtcTime decided_at_;
    Margins margins_;
    std::optional<Decision> decision_;
    std::optional<Zone> zone_;
    std::optional<std::string> binding_constraint_;
    std::optional<double> drift_budget_;
    DomainContext domain_context_;
};

// The byte-exact text whose SHA-256 is the certificate's deterministic_hash; a verifier holding
// the fields can rebuild it.
[[nodiscard]] std::string canonical_string(std::string_view action_id, std::string_view agent_id,
                                           const UtcTime& decided_at, const Margins& margins,
                                           const Decision& decision, Zone zone);

// The same with the decision already rendered as its text.
[[nodiscard]] std::string canonical_string_of_text(std::string_view action_id,
                                                   std::string_view agent_id,
                                                   const UtcTime& decided_at, const Margins& margins,
                                                   std::string_view decision_text, Zone zone);

// SHA-256 of the bytes, as 64 lowercase hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tolsa

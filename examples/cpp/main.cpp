// A deploy pipeline gated by the tolsa kernel: every proposed rollout step is certified before it
// runs. Prints each certificate with its canonical string and SHA-256, and recomputes both from the
// certificate's fields as a verifier would; exits with 1 if they disagree.

#include <cstdlib>
#include <print>
#include <string>
#include <vector>

#include <tolsa/agentic/adapter.hpp>
#include <tolsa/certificate.hpp>
#include <tolsa/certify.hpp>
#include <tolsa/decision.hpp>
#include <tolsa/proposed_action.hpp>
#include <tolsa/records.hpp>
#include <tolsa/utc_time.hpp>

#include "deploy_adapter.hpp"

namespace {

bool print_certificate(const tolsa::Certificate& cert) {
    std::println("  decision:    {}", cert.decision_text());
    std::println("  zone:        {}", tolsa::zone_name(cert.zone()));
    std::println("  binding:     {}", cert.binding_constraint().value_or("none"));
    for (const auto& [name, margin] : cert.margins()) {
        std::println("  margin:      {} = {:.4f}", name, margin);
    }
    std::println("  decided at:  {}", tolsa::rfc3339(cert.decided_at()));
    std::println("  certificate: {}", cert.certificate_id());

    // The verifier's side: the canonical string rebuilt from the fields, and its digest.
    const std::string canonical =
        tolsa::canonical_string(cert.action_id(), cert.agent_id(), cert.decided_at(),
                                cert.margins(), cert.decision(), cert.zone());
    const std::string hash = tolsa::sha256_hex(canonical);
    std::println("  canonical:   {}", canonical);
    std::println("  hash:        {}", hash);
    const bool intact = hash == cert.deterministic_hash() &&
                        cert.certificate_id() == "cert-" + hash.substr(0, 32);
    if (!intact) {
        std::println(stderr, "recomputed hash {} does not match the certificate's {}", hash,
                     cert.deterministic_hash());
    }
    return intact;
}

// Certifies one action and prints the outcome; false if the certificate does not verify.
bool gate(const tolsa::DomainAdapter& adapter, const tolsa::ProposedAction& action) {
    std::println("{} ({} by {})", action.action_id(), adapter.domain_name(), action.agent_id());
    const tolsa::CertifierConfig config;  // thresholds 0.6 / 0.3 / 0.1, warnings at 0.5
    const auto cert = tolsa::certify(adapter, config, action);
    if (!cert) {
        std::println("  refused:     {}", cert.error().display());
        return true;
    }
    return print_certificate(*cert);
}

}  // namespace

int main() {
    bool ok = true;

    // 99% of the tests pass against a required 95%; 10% of the fleet runs the release; 70% of
    // this window's error budget is left.
    const deploy::DeployPipelineAdapter pipeline(0.95, 0.10, 0.70);

    // A canary step to a quarter of the fleet.
    ok &= gate(pipeline, tolsa::ProposedAction("deploy-canary", "release-bot",
                                               {{"test_pass_rate", 1.0, 0.99},
                                                {"rollout_fraction", 0.10, 0.25}}));
    // Everything at once: a change of regime, escalated to a human.
    ok &= gate(pipeline, tolsa::ProposedAction("deploy-everywhere", "release-bot",
                                               {{"test_pass_rate", 1.0, 0.99},
                                                {"rollout_fraction", 0.10, 1.00}}));
    // A dimension the domain does not know: no certificate, an adapter error.
    ok &= gate(pipeline, tolsa::ProposedAction("deploy-typo", "release-bot",
                                               {{"rollout_fracton", 0.10, 0.20}}));

    // The built-in agentic adapter: 40 of 100 spent; the tool call is hard to undo.
    tolsa::agentic::AgenticDomainAdapter agent(100.0, 50.0);
    agent.record_spend(40.0);
    ok &= gate(agent, tolsa::ProposedAction("act-7", "support-bot",
                                            {{"scope_score", 1.0, 0.8},
                                             {"reversibility_score", 1.0, 0.35}}));

    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

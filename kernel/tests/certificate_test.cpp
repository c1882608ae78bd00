/*
 * Checks the text a certificate hashes, the SHA-256 helper that hashes it, and the builder that
 * ties them together. Test inputs sit in a `Content`, which `seal` pushes through the builder and
 * `canonical_of` through `canonical_string`, so a sealed hash can be set against text obtained
 * separately. Some tests spell out the expected string in full, while others recompute the hash
 * from the certificate's own getters. A builder is used up by `build`, which is called on an
 * rvalue, so a test that needs another certificate starts another builder.
 */
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certificate.hpp"
#include "fakes.hpp"

namespace tolsa {
namespace {

// The fraction is given in nanoseconds: 123'456'000 appears in the canonical text as ".123456",
// while the zero fraction of `noon` leaves no decimal point at all.
const UtcTime worked_time = UtcTime::from_fields(2025, 6, 1, 12, 0, 0, 123'456'000);
const UtcTime noon = UtcTime::from_fields(2025, 6, 1, 12, 0, 0, 0);

// Everything that goes into the hash; `seal` builds a certificate from it.
struct Content {
    std::string action_id = "act-1";
    std::string agent_id = "agent-1";
    UtcTime decided_at = worked_time;
    // 0.75 and 1.0 are exact in binary but 0.9 is not, so its canonical form ends in a 2
    // (9.0000000000000002e-1) and exposes formatting with too few digits.
    Margins margins{{"budget", 0.75}, {"rate_limit", 0.9}, {"scope", 1.0}};
    Decision decision = Certified{};
    Zone zone = Zone::Safe;
};

// Sets the hashed inputs and leaves binding constraint, drift budget and domain context unset,
// which makes its result the plain reference for tests that add them.
Certificate seal(const Content& c) {
    CertificateBuilder builder(c.action_id, c.agent_id, c.decided_at);
    builder.with_margins(c.margins).decision(c.decision).zone(c.zone);
    return std::move(builder).build();
}

std::string canonical_of(const Content& c) {
    return canonical_string(c.action_id, c.agent_id, c.decided_at, c.margins, c.decision, c.zone);
}

TEST(Certificate, WorkedExampleCanonicalStringHashAndIdentifier) {
    const Content content;
    // The adjacent literals join into one string. Margins carry 17 significant digits, enough to
    // tell any two distinct doubles apart.
    EXPECT_EQ(canonical_of(content),
              "action:act-1|agent:agent-1|decided_at:2025-06-01T12:00:00.123456+00:00"
              "|channel:budget:7.5000000000000000e-1|channel:rate_limit:9.0000000000000002e-1"
              "|channel:scope:1.0000000000000000e0|decision:Certified|zone:Safe");

    const Certificate cert = seal(content);
    EXPECT_EQ(cert.deterministic_hash(), "9053a1bf5ed96b623e3c6e1d619a5bbcaccce68da90129ccc675e4308751d48c");
    // The identifier is "cert-" followed by the first 32 of the hash's 64 hex digits.
    EXPECT_EQ(cert.certificate_id(), "cert-9053a1bf5ed96b623e3c6e1d619a5bbc");
    EXPECT_EQ(cert.action_id(), "act-1");
    EXPECT_EQ(cert.agent_id(), "agent-1");
    EXPECT_EQ(cert.decided_at(), worked_time);
    EXPECT_EQ(cert.margins(), content.margins);
}

TEST(Certificate, BuilderDefaultsToCertifiedSafeWithNothingElseSet) {
    const Certificate cert = CertificateBuilder("a", "b", noon).build();
    EXPECT_EQ(cert.decision(), Decision{Certified{}});
    EXPECT_EQ(cert.zone(), Zone::Safe);
    EXPECT_TRUE(cert.margins().empty());
    EXPECT_FALSE(cert.binding_constraint().has_value());
    EXPECT_FALSE(cert.drift_budget().has_value());
    EXPECT_FALSE(cert.domain_context().has_value());

    // No channels: exactly five pieces.
    const std::string canonical = "action:a|agent:b|decided_at:2025-06-01T12:00:00+00:00|decision:Certified|zone:Safe";
    EXPECT_EQ(canonical_string("a", "b", noon, {}, Certified{}, Zone::Safe), canonical);
    EXPECT_EQ(cert.deterministic_hash(), sha256_hex(canonical));
}

TEST(Certificate, SettersReplaceAndWithMarginsDiscardsThePreviousMap) {
    CertificateBuilder builder("a", "b", noon);
    // Each setter is called twice with different values. The second map has no "old", so that
    // channel must vanish rather than be merged, "shared" must go from 0.2 to 0.9, and the final
    // `std::nullopt` must clear the context set just before it.
    builder.with_margins({{"old", 0.1}, {"shared", 0.2}})
        .with_margins({{"shared", 0.9}, {"new", 0.8}})
        .decision(Blocked{"first"})
        .decision(EscalateToHuman{"second"})
        .zone(Zone::Danger)
        .zone(Zone::Caution)
        .binding_constraint("first")
        .binding_constraint("second")
        .drift_budget(0.5)
        .drift_budget(0.25)
        .domain_context(nlohmann::json{{"k", 1}})
        .domain_context(std::nullopt);
    const Certificate cert = std::move(builder).build();

    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(cert.margins(), (Margins{{"new", 0.8}, {"shared", 0.9}}));
    EXPECT_EQ(cert.decision(), Decision{EscalateToHuman{"second"}});
    EXPECT_EQ(cert.zone(), Zone::Caution);
    EXPECT_EQ(cert.binding_constraint(), "second");
    EXPECT_EQ(cert.drift_budget(), 0.25);
    EXPECT_FALSE(cert.domain_context().has_value());
    // Hashing the values the certificate now reports shows that nothing from the first round of
    // setters leaked into the hash.
    EXPECT_EQ(cert.deterministic_hash(),
              sha256_hex(canonical_string("a", "b", noon, cert.margins(), cert.decision(), cert.zone())));
}

TEST(Certificate, BindingConstraintDriftBudgetAndContextStayOutOfTheHash) {
    const Content content;
    const Certificate plain = seal(content);

    // Decision and zone are not set here. The builder's defaults, Certified and Safe, equal those
    // of `Content`, so the two certificates differ in nothing but the three annotations; changing
    // a default in `Content` would break the comparison.
    CertificateBuilder builder(content.action_id, content.agent_id, content.decided_at);
    builder.with_margins(content.margins)
        .binding_constraint("budget")
        .drift_budget(0.15)
        .domain_context(nlohmann::json{{"domain", "agentic"}, {"budget", 0.75}});
    const Certificate annotated = std::move(builder).build();

    EXPECT_EQ(annotated.binding_constraint(), "budget");
    EXPECT_EQ(annotated.drift_budget(), 0.15);
    EXPECT_EQ(annotated.domain_context(), (nlohmann::json{{"domain", "agentic"}, {"budget", 0.75}}));
    EXPECT_EQ(annotated.deterministic_hash(), plain.deterministic_hash());
    EXPECT_EQ(annotated.certificate_id(), plain.certificate_id());
}

TEST(Certificate, AnyChangeOfHashedContentChangesHashAndIdentifier) {
    const Content base;
    const Certificate reference = seal(base);
    // Identical content, time included, seals identically.
    EXPECT_EQ(seal(base).deterministic_hash(), reference.deterministic_hash());
    EXPECT_EQ(seal(base).certificate_id(), reference.certificate_id());

    // Each entry alters one part of a fresh copy. The smallest steps matter most: one ulp above
    // 0.75 must still show in the last digits (7.5000000000000011e-1), and 123'456'001 ns must not
    // be cut back to microseconds, or the hash would stay the same.
    const std::pair<const char*, std::function<void(Content&)>> changes[] = {
        {"margin by one ulp", [](Content& c) { c.margins["budget"] = std::nextafter(0.75, 1.0); }},
        {"channel renamed", [](Content& c) { c.margins = {{"Budget", 0.75}, {"rate_limit", 0.9}, {"scope", 1.0}}; }},
        {"channel added", [](Content& c) { c.margins.emplace("zeta", 1.0); }},
        {"decision", [](Content& c) { c.decision = CertifiedWithWarning{}; }},
        {"decision payload", [](Content& c) { c.decision = CertifiedWithWarning{{"w"}}; }},
        {"zone", [](Content& c) { c.zone = Zone::Caution; }},
        {"one nanosecond later",
         [](Content& c) { c.decided_at = UtcTime::from_fields(2025, 6, 1, 12, 0, 0, 123'456'001); }},
        {"action id", [](Content& c) { c.action_id = "act-2"; }},
        {"agent id", [](Content& c) { c.agent_id = "agent-2"; }},
    };
    for (const auto& [what, change] : changes) {
        Content changed = base;
        change(changed);
        const Certificate cert = seal(changed);
        EXPECT_NE(cert.deterministic_hash(), reference.deterministic_hash()) << what;
        EXPECT_NE(cert.certificate_id(), reference.certificate_id()) << what;
        // 37 is the 5 characters of "cert-" plus 32 hex digits.
        EXPECT_EQ(cert.certificate_id().size(), 37u) << what;
        EXPECT_EQ(cert.certificate_id(), "cert-" + cert.deterministic_hash().substr(0, 32)) << what;
    }
}

TEST(Certificate, ChannelsInByteOrderAndNothingOutsideTheDecisionEscaped) {
    // Order is by unsigned byte value: the empty name, "Z" (0x5A), "a" (0x61), "b|c:d", "rate",
    // its extension "rate_limit", then the name starting with 0xC3. Comparing bytes as signed
    // would move that last one to the front. The empty name still gets a piece, seen as
    // "channel::".
    const Margins margins{{"rate_limit", 0.5}, {"a", 0.5}, {"\xC3\xA9t\xC3\xA9", 0.5}, {"rate", 0.5},
                          {"Z", 0.5},          {"b|c:d", 0.5}, {"", 0.75}};
    EXPECT_EQ(canonical_string("x|y:z", "\"agent\"\n", noon, margins, Certified{}, Zone::Safe),
              "action:x|y:z|agent:\"agent\"\n|decided_at:2025-06-01T12:00:00+00:00"
              "|channel::7.5000000000000000e-1"
              "|channel:Z:5.0000000000000000e-1"
              "|channel:a:5.0000000000000000e-1"
              "|channel:b|c:d:5.0000000000000000e-1"
              "|channel:rate:5.0000000000000000e-1"
              "|channel:rate_limit:5.0000000000000000e-1"
              "|channel:\xC3\xA9t\xC3\xA9:5.0000000000000000e-1"
              "|decision:Certified|zone:Safe");
}

// The quotes and the newline inside a reason are escaped by the decision text, while the
// apostrophe stays as it is. The C++ literals add a second layer, so \\\" in the source stands for
// a backslash and a quote in the hashed text.
TEST(Certificate, DecisionAndZonePiecesUseTheDecisionTextAndZoneName) {
    const struct {
        Decision decision;
        Zone zone;
        const char* tail;
    } cases[] = {
        {Blocked{"say \"no\"\nit's"}, Zone::Danger,
         "|decision:Blocked { reason: \"say \\\"no\\\"\\nit's\" }|zone:Danger"},
        {EscalateToHuman{"Margin 0.3000 on 'x' requires human review (threshold: 0.30)"}, Zone::Danger,
         "|decision:EscalateToHuman { reason: \"Margin 0.3000 on 'x' requires human review (threshold: 0.30)\" }"
         "|zone:Danger"},
        {CertifiedWithWarning{{"A", "B"}}, Zone::Caution,
         "|decision:CertifiedWithWarning { warnings: [\"A\", \"B\"] }|zone:Caution"},
    };
    // With no channels, the decision piece follows the time directly, so this prefix plus a case's
    // tail is the whole canonical string.
    const std::string head = "action:a|agent:b|decided_at:2025-06-01T12:00:00+00:00";
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_string("a", "b", noon, {}, c.decision, c.zone), head + c.tail);
        // A sealed certificate keeps the very text it hashed.
        CertificateBuilder builder("a", "b", noon);
        builder.decision(c.decision).zone(c.zone);
        const Certificate sealed = std::move(builder).build();
        EXPECT_EQ(sealed.decision_text(), decision_text(c.decision));
        EXPECT_EQ(sealed.deterministic_hash(), sha256_hex(head + c.tail));
    }
}

TEST(Sha256Hex, MatchesPublishedVectorsOnEveryCallAndThread) {
    // The last input passes its length, 3, so the zero byte and the "b" after it are hashed too;
    // built from the bare literal, the string would end after "a".
    const std::pair<std::string, std::string> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    // Twice in a row: the reused context must start afresh each time.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [input, digest] : vectors) EXPECT_EQ(sha256_hex(input), digest);
    }
    std::string from_thread;
    // Joining before the comparison guarantees that the other thread's write to `from_thread` is
    // finished and visible.
    std::thread([&] { from_thread = sha256_hex("abc"); }).join();
    EXPECT_EQ(from_thread, vectors[1].second);
}

TEST(Certificate, ADiscardedCertificateHandsItsFieldsOverUnchanged) {
    Content content;
    // This text and the reason below are too long for the usual in-object string buffer, so moving
    // them transfers heap memory and leaves a visibly changed source if a getter took the wrong
    // field.
    content.action_id = "an action identifier too long to sit inside the string";
    content.decision = Blocked{"a reason long enough to need memory of its own, quoted"};
    CertificateBuilder builder(content.action_id, content.agent_id, content.decided_at);
    builder.with_margins(content.margins).decision(content.decision).binding_constraint("budget");
    const Certificate sealed = std::move(builder).build();

    Certificate taken = sealed;
    // `std::move` is just a cast, so these calls read one object repeatedly. A getter called on an
    // rvalue may give up its own field but must leave the others whole for the calls that follow;
    // `sealed` is a separate copy and keeps the values to compare with.
    EXPECT_EQ(std::move(taken).certificate_id(), sealed.certificate_id());
    EXPECT_EQ(std::move(taken).action_id(), content.action_id);
    EXPECT_EQ(std::move(taken).agent_id(), content.agent_id);
    EXPECT_EQ(std::move(taken).margins(), content.margins);
    EXPECT_EQ(std::move(taken).decision_text(), sealed.decision_text());
    EXPECT_EQ(std::move(taken).binding_constraint(), "budget");
    EXPECT_EQ(std::move(taken).deterministic_hash(), sealed.deterministic_hash());
}

}  // namespace
}  // namespace tolsa

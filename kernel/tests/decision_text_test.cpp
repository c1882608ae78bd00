/*
 * Pins the exact text of zone names and of decisions, which matters because that text becomes part
 * of what a certificate hashes. Decision cases form a table of label, input and expected string,
 * and a single parameterised test runs over it.
 */
#include "decision.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolsa {
namespace {

TEST(ZoneName, NamesEachZone) {
    EXPECT_EQ(zone_name(Zone::Safe), "Safe");
    EXPECT_EQ(zone_name(Zone::Caution), "Caution");
    EXPECT_EQ(zone_name(Zone::Danger), "Danger");
}

struct DecisionCase {
    const char* label;
    Decision decision;
    // The expected rendering, character for character, including the spaces inside the braces.
    std::string text;
};

// Empty because the fixture needs no set-up; it exists to tie the test body to the case type.
class DecisionText : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecisionText, Renders) { EXPECT_EQ(decision_text(GetParam().decision), GetParam().text); }

// The lambda at the end turns the label into the test's name, so labels must be unique and made of
// letters and digits. An empty warning list renders as [], whereas two empty warnings render as
// ["", ""], so empty entries are not dropped.
INSTANTIATE_TEST_SUITE_P(
    Alternatives, DecisionText,
    ::testing::Values(
        DecisionCase{"Certified", Certified{}, "Certified"},
        DecisionCase{"NoWarnings", CertifiedWithWarning{}, "CertifiedWithWarning { warnings: [] }"},
        DecisionCase{"OneWarning",
                     CertifiedWithWarning{{"Channel 'budget' margin 0.4500 below warning threshold"}},
                     "CertifiedWithWarning { warnings: [\"Channel 'budget' margin 0.4500 below warning threshold\"] }"},
        DecisionCase{"TwoWarnings", CertifiedWithWarning{{"A", "B"}},
                     "CertifiedWithWarning { warnings: [\"A\", \"B\"] }"},
        DecisionCase{"EmptyWarningText", CertifiedWithWarning{{"", ""}},
                     "CertifiedWithWarning { warnings: [\"\", \"\"] }"},
        DecisionCase{"EscalateToHuman", EscalateToHuman{"review"}, "EscalateToHuman { reason: \"review\" }"},
        DecisionCase{"Blocked",
                     Blocked{"Margin 0.0500 on 'budget' is at or below block threshold 0.10"},
                     "Blocked { reason: \"Margin 0.0500 on 'budget' is at or below block threshold 0.10\" }"},
        DecisionCase{"BlockedEmptyReason", Blocked{""}, "Blocked { reason: \"\" }"},
        DecisionCase{"ReasonEscapes", Blocked{"say \"no\"\nnow"}, "Blocked { reason: \"say \\\"no\\\"\\nnow\" }"},
        DecisionCase{"WarningEscapes", CertifiedWithWarning{{"a\\b", "tab\there"}},
                     "CertifiedWithWarning { warnings: [\"a\\\\b\", \"tab\\there\"] }"}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tolsa

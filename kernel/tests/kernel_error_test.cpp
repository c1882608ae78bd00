/*
 * Checks that an error's display text is a prefix chosen by its kind, followed by the detail
 * unchanged.
 */
#include <gtest/gtest.h>

#include "kernel_error.hpp"

namespace tolsa {
namespace {

TEST(KernelError, DisplayInsertsTheDetailIntoEachKindsText) {
    // The short detail "d" makes the fixed wording stand out; a new kind needs a row here to be
    // covered.
    const std::pair<KernelErrorKind, const char*> cases[] = {
        {KernelErrorKind::ChannelEvaluationFailed, "Constraint channel evaluation failed: d"},
        {KernelErrorKind::AdapterError, "Domain adapter error: d"},
        {KernelErrorKind::PipelineError, "Certification pipeline error: d"},
        {KernelErrorKind::RegistryError, "Registry error: d"},
        {KernelErrorKind::DeclarativeConstraintError, "Declarative constraint error: d"},
        {KernelErrorKind::SerializationError, "Serialization error: d"},
    };
    for (const auto& [kind, expected] : cases) {
        // Without the extra parentheses, the comma inside the braces would split the macro's
        // arguments.
        EXPECT_EQ((KernelError{kind, "d"}.display()), expected);
    }
    EXPECT_EQ((KernelError{KernelErrorKind::AdapterError, "current_state not implemented"}.display()),
              "Domain adapter error: current_state not implemented");
    // Braces in the detail are inserted, not interpreted.
    EXPECT_EQ((KernelError{KernelErrorKind::AdapterError, "{} {0}"}.display()), "Domain adapter error: {} {0}");
}

}  // namespace
}  // namespace tolsa

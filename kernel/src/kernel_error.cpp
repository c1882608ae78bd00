/*
 * Builds an error's message by putting its detail into the pattern chosen by its kind.
 */
#include "kernel_error.hpp"

#include <format>

namespace tolsa {

std::string_view display_format(KernelErrorKind kind) noexcept {
    switch (kind) {
        case KernelErrorKind::ChannelEvaluationFailed: return "Constraint channel evaluation failed: {}";
        case KernelErrorKind::AdapterError: return "Domain adapter error: {}";
        case KernelErrorKind::PipelineError: return "Certification pipeline error: {}";
        case KernelErrorKind::RegistryError: return "Registry error: {}";
        case KernelErrorKind::DeclarativeConstraintError: return "Declarative constraint error: {}";
        case KernelErrorKind::SerializationError: return "Serialization error: {}";
    }
    // A kind outside the cases shows its detail alone.
    return "{}";
}

std::string KernelError::display() const {
    // vformat accepts a pattern chosen at run time; braces inside detail are copied, not parsed.
    return std::vformat(display_format(kind), std::make_format_args(detail));
}

}  // namespace tolsa

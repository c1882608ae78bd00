#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolsa {

// The error of every fallible kernel operation: a kind and a detail text.
enum class KernelErrorKind : std::uint8_t {
    ChannelEvaluationFailed,
    AdapterError,
    PipelineError,
    RegistryError,
    DeclarativeConstraintError,
    SerializationError,
};

struct KernelError {
    KernelErrorKind kind;
    std::string detail;

    // The kind's display text with the detail inserted, e.g. "Domain adapter error: boom".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const KernelError&, const KernelError&) = default;
};

// The display text of a kind with "{}" where the detail goes.
[[nodiscard]] std::string_view display_format(KernelErrorKind kind) noexcept;

}  // namespace tolsa

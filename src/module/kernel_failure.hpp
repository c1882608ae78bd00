#pragma once

// Kernel errors at the boundary: a KernelError becomes RuntimeError with its display text
// ("Domain adapter error: ..." and the like).
//
//   tolsa::Certificate certificate = value_or_raise(tolsa::certify(adapter, config, action));

#include <expected>
#include <utility>

#include "kernel_error.hpp"

namespace tolsa::py {

[[noreturn]] void throw_kernel_error(const tolsa::KernelError& error);

template <class T>
[[nodiscard]] T value_or_raise(std::expected<T, tolsa::KernelError>&& result) {
    if (!result) {
        throw_kernel_error(result.error());
    }
    return std::move(*result);
}

}  // namespace tolsa::py

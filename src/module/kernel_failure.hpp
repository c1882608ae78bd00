#pragma once

// Kernel errors at the boundary, both ways: a KernelError becomes RuntimeError with its display
// text ("Domain adapter error: ..." and the like), and a Python exception raised inside a
// bridge becomes a KernelError whose detail is the exception's text.
//
//   auto result = tolsa::certify(adapter, config, action);
//   tolsa::Certificate& certificate = value_or_raise(result);
//   catch (PythonError& error) { return std::unexpected(kernel_error_from(kind, error)); }

#include <expected>

#include "kernel_error.hpp"
#include "python_error.hpp"

namespace tolsa::py {

[[noreturn]] void throw_kernel_error(const tolsa::KernelError& error);

// The error of `kind` for a Python exception that a bridge handles ("TypeError: ..."). An
// InternalFault, or another exception that is not an Exception (KeyboardInterrupt,
// SystemExit), is not handled: it is rethrown.
[[nodiscard]] tolsa::KernelError kernel_error_from(tolsa::KernelErrorKind kind, PythonError& error);

// The value of a kernel result, left where it is (a certificate is large to move), or its error
// raised.
template <class T>
[[nodiscard]] T& value_or_raise(std::expected<T, tolsa::KernelError>& result) {
    if (!result) {
        throw_kernel_error(result.error());
    }
    return *result;
}

}  // namespace tolsa::py

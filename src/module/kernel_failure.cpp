/*
 * Carries failures over the boundary in both directions, keeping only their text.
 */
#include "kernel_failure.hpp"

#include "python_error.hpp"

namespace tolsa::py {

void throw_kernel_error(const tolsa::KernelError& error) {
    throw_error(PyExc_RuntimeError, error.display());
}

tolsa::KernelError kernel_error_from(tolsa::KernelErrorKind kind, PythonError& error) {
    // Comes before the return because an exception that must not be converted leaves here, before
    // any KernelError exists.
    const Ref exception = error.handle();
    return {kind, exception_text(exception.get())};
}

}  // namespace tolsa::py

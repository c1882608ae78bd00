#include "kernel_failure.hpp"

#include "python_error.hpp"

namespace tolsa::py {

void throw_kernel_error(const tolsa::KernelError& error) {
    throw_error(PyExc_RuntimeError, error.display());
}

}  // namespace tolsa::py

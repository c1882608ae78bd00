/*
 * Raises the RuntimeError for each borrow refusal, apart from the guards' inline constructors.
 */
#include "borrow.hpp"

#include "python_error.hpp"

namespace tolsa::py {

void throw_already_mutably_borrowed() { throw_error(PyExc_RuntimeError, "Already mutably borrowed"); }

void throw_already_borrowed() { throw_error(PyExc_RuntimeError, "Already borrowed"); }

}  // namespace tolsa::py

#pragma once

// The boundary guard: every entry point that the interpreter calls runs its native body through
// one of these functions, so that nothing but a result or a set Python exception leaves it.
//
//   PyObject* my_entry(PyObject* self) noexcept {
//       return guard_object([&] { return body(self); });   // body returns a Ref
//   }
//
// - A body that returns normally hands its result over (guard_object: its Ref; a null Ref
//   counts as a failure with the pending exception).
// - A body that throws PythonError sets that exception again as the current one: NULL / -1.
// - Any other exception is a native fault: it becomes InternalFault with the exception's text
//   (Fault carries its own source location; for others the entry point's location is reported).
// - guard_unraisable (deallocators) reports a failure through the unraisable-exception hook
//   and keeps any exception that was pending when it started.
// The entry templates of entries.hpp already apply the right guard to each slot kind.

#include <Python.h>

#include <cassert>
#include <source_location>

#include "python_error.hpp"
#include "ref.hpp"

namespace tolsa::py {

// Sets the current exception for the exception being handled (call only inside a catch block).
void set_error_from_active_exception(const std::source_location& where) noexcept;

template <class Body>
[[nodiscard]] PyObject* guard_object(
    Body&& body, std::source_location where = std::source_location::current()) noexcept {
    try {
        Ref result = body();
        if (!result) {
            throw_pending();
        }
        assert(PyErr_Occurred() == nullptr && "a result must not come with an exception set");
        return result.release();
    } catch (...) {
        set_error_from_active_exception(where);
        assert(PyErr_Occurred() != nullptr);
        return nullptr;
    }
}

template <class Body>
[[nodiscard]] int guard_status(Body&& body,
                               std::source_location where = std::source_location::current()) noexcept {
    try {
        body();
        assert(PyErr_Occurred() == nullptr && "success must not come with an exception set");
        return 0;
    } catch (...) {
        set_error_from_active_exception(where);
        assert(PyErr_Occurred() != nullptr);
        return -1;
    }
}

// Runs `body` where no caller can receive an exception (a deallocator): a failure is reported
// through sys.unraisablehook with `context` as the object (pass something whose repr is safe,
// such as the type); an exception that was pending before is kept.
template <class Body>
void guard_unraisable(PyObject* context, Body&& body,
                      std::source_location where = std::source_location::current()) noexcept {
    Ref saved = Ref::steal(PyErr_GetRaisedException());
    try {
        body();
    } catch (...) {
        set_error_from_active_exception(where);
        PyErr_WriteUnraisable(context);
    }
    PyErr_SetRaisedException(saved.release());
}

}  // namespace tolsa::py

#pragma once

// Unexpected native faults and the InternalFault exception.
//
// A fault is a failure that is not a Python error: a broken invariant of the bindings (raise it
// with fail(), which records where), or any C++ exception escaping native code. The boundary
// guard turns it into InternalFault, a class derived directly from BaseException so that
// `except Exception` does not hide it, and reports it with its text and source location on
// standard error. The class is made on first need and kept; it is not a module attribute.
//
// An InternalFault that comes back from Python code (raised inside a callback) is never handled
// by native code: take_error()/PythonError::handle() report it with report_resumed_fault() and
// rethrow it, so it reaches the outermost entry point as the same exception object.
//
// When the interpreter cannot create an object that an operation needs (a str, float, list,
// tuple or dict), wrap the call in created(): the pending error is printed and the operation
// ends with a fault.

#include <Python.h>

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "ref.hpp"

namespace tolsa::py {

// A broken invariant of the bindings, with the place where it was detected.
class Fault : public std::exception {
public:
    Fault(std::string text, std::source_location where) noexcept
        : text_(std::move(text)), where_(where) {}
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
    [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

private:
    std::string text_;
    std::source_location where_;
};

// Raises a Fault with the caller's location.
[[noreturn]] void fail(std::string text,
                       std::source_location where = std::source_location::current());

// The text of a fault that carries none.
inline constexpr std::string_view generic_fault_text = "an unexpected native fault occurred";

// The InternalFault class (borrowed, kept for the life of the process), made on first call.
[[nodiscard]] PyObject* internal_fault_type();
// True when `exception` is an InternalFault instance; never makes the class.
[[nodiscard]] bool is_internal_fault(PyObject* exception) noexcept;

// Reports a fault on standard error and sets InternalFault(text) as the current exception.
// When memory has run out so far that the text cannot be made, MemoryError is set instead; if
// the class itself cannot be made the process prints a diagnostic and aborts (a module made on
// this toolkit makes the class when it is imported, so that this cannot happen later).
void raise_internal_fault(std::string_view text, const std::source_location& where) noexcept;

// Prints the notice and the Python traceback of an InternalFault that native code took from
// Python code and is about to resume.
void report_resumed_fault(PyObject* exception) noexcept;

// Owns a new object that the interpreter had to create; null means it could not (out of memory):
// the pending error is printed and the operation fails with a fault naming `what`.
[[nodiscard]] Ref created(PyObject* new_reference, const char* what,
                          std::source_location where = std::source_location::current());

}  // namespace tolsa::py

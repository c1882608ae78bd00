#pragma once

// Python exceptions inside native code.
//
// Native code of the bindings reports a Python exception by throwing PythonError, which carries
// the exception object itself (not the thread's error indicator), so that Python code run by
// destructors while the stack unwinds cannot lose or replace it. The boundary guard (guard.hpp)
// sets it as the current exception again at the entry point. Because the kernel is
// exception-neutral, a PythonError thrown inside a bridge callback passes through kernel frames
// unchanged.
//
//   Ref result = checked(PyObject_CallNoArgs(f));      // null result -> throw the pending error
//   throw_error(PyExc_TypeError, "some message");      // raise a new exception
//
// Code that handles a pending Python exception instead of propagating it (converting it into
// other text, or dropping it) takes it with take_error() or handle(), which hand over only an
// Exception: an InternalFault is reported on standard error and resumed natively
// (internal_fault.hpp), and any other exception that is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit) is resumed as it is, so that Ctrl-C in a callback interrupts.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "ref.hpp"

namespace tolsa::py {

class PythonError {
public:
    // Wraps an exception instance (a BaseException object).
    explicit PythonError(Ref exception) noexcept;
    // Copies hold a new reference; required of thrown types, done under the interpreter lock.
    PythonError(const PythonError& other) noexcept;
    PythonError& operator=(const PythonError&) = delete;
    PythonError(PythonError&&) noexcept = default;
    ~PythonError() = default;

    // Takes the thread's current exception. With none set it makes the SystemError
    // "attempted to fetch exception but none was set".
    [[nodiscard]] static PythonError fetch() noexcept;

    [[nodiscard]] PyObject* exception() const noexcept { return exception_.get(); }
    [[nodiscard]] PyObject* type() const noexcept {
        return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get()));
    }
    // True when the exception is an instance of `type` (or of a subclass).
    [[nodiscard]] bool matches(PyObject* type) const noexcept;
    // True when the exception's type is exactly `type`.
    [[nodiscard]] bool is_exactly(PyObject* type) const noexcept { return this->type() == type; }

    // Makes the exception the thread's current exception again; the PythonError is empty after.
    void restore() noexcept;
    // Hands the exception over for handling; an InternalFault, or any exception that is not an
    // Exception (KeyboardInterrupt, SystemExit), is resumed instead (rethrown).
    [[nodiscard]] Ref handle();

private:
    Ref exception_;
};

// Throws the thread's current exception as a PythonError.
[[noreturn]] void throw_pending();
// Raises a new exception of `type` with the message `message` (UTF-8).
[[noreturn]] void throw_error(PyObject* type, std::string_view message);

// Owns a new reference returned by the C API; a null result throws the pending exception.
[[nodiscard]] inline Ref checked(PyObject* new_reference) {
    if (new_reference == nullptr) {
        throw_pending();
    }
    return Ref::steal(new_reference);
}

// Takes the pending exception for handling (it must be set). An InternalFault is reported and
// resumed natively, another exception that is not an Exception resumed as it is: this function
// then throws instead of returning.
[[nodiscard]] Ref take_error();
// Drops the pending exception, if any, under the same rule as take_error().
void drop_error();

// An exception rendered as text: the __qualname__ of its type, ": " and its str(). If str()
// fails with an Exception the part after the name is "<exception str() failed>".
[[nodiscard]] std::string exception_text(PyObject* exception);

// Message text as a Python str. Native message text is UTF-8 in which a lone surrogate of the
// Python text it came from is kept in its three-byte form, so that a message passing through
// native code reads back exactly; any other invalid byte becomes U+FFFD.
[[nodiscard]] Ref message_text(std::string_view utf8);

// A str as message text (the inverse of message_text): UTF-8, lone surrogates kept.
[[nodiscard]] std::optional<std::string> message_utf8(PyObject* text);

// The __qualname__ of an object's type, or "<failed to extract type name>".
[[nodiscard]] std::string type_name_of(PyObject* object);

// str() of an object as UTF-8, or nullopt (the error dropped) if str() fails or does not encode.
[[nodiscard]] std::optional<std::string> str_of(PyObject* object);

}  // namespace tolsa::py

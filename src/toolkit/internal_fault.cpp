/*
 * Reports native faults as a Python exception class of their own, created on first use and kept in
 * one shared cell. Native code throws Fault through fail or created; the boundary guard catches it
 * and calls raise_internal_fault, which prints the fault and then sets the Python exception.
 */
#include "internal_fault.hpp"

#include <format>

#include "once.hpp"
#include "python_error.hpp"

namespace tolsa::py {
namespace {

constinit OnceRef internal_fault_cell;

constexpr const char* internal_fault_doc =
    "An unexpected fault inside the native code of tolsa_safety.\n\n"
    "Derived from BaseException, so that `except Exception` does not hide it.";

}  // namespace

void fail(std::string text, std::source_location where) { throw Fault(std::move(text), where); }

PyObject* internal_fault_type() {
    return internal_fault_cell.get([] {
        return checked(PyErr_NewExceptionWithDoc("tolsa_safety.InternalFault", internal_fault_doc,
                                                 PyExc_BaseException, nullptr));
    });
}

// Peeks instead of creating the class: while it does not exist, no exception can be an instance of
// it.
bool is_internal_fault(PyObject* exception) noexcept {
    PyObject* type = internal_fault_cell.peek();
    return type != nullptr && exception != nullptr && PyErr_GivenExceptionMatches(exception, type);
}

void raise_internal_fault(std::string_view text, const std::source_location& where) noexcept {
    if (text.empty()) {
        text = generic_fault_text;
    }
    // PySys_FormatStderr keeps any pending exception; %s decodes UTF-8 leniently.
    const std::string shown(text);
    // Printed before the class is requested, so text and location reach stderr even if raising
    // fails below.
    PySys_FormatStderr("tolsa_safety: internal fault: %s\n  at %s:%u in %s\n", shown.c_str(),
                       where.file_name(), static_cast<unsigned>(where.line()),
                       where.function_name());
    try {
        PyObject* type = internal_fault_type();
        Ref message = Ref::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!message) {
            // Memory has run out: the interpreter's preallocated MemoryError still says so.
            PyErr_NoMemory();
            return;
        }
        PyErr_SetObject(type, message.get());
    } catch (...) {
        // The caller must find an exception set and nothing may be thrown from here, so the
        // process ends.
        Py_FatalError("tolsa_safety: could not raise InternalFault");
    }
}

void report_resumed_fault(PyObject* exception) noexcept {
    PySys_FormatStderr(
        "tolsa_safety: an InternalFault raised in Python code is passed on unchanged\n");
    PyErr_DisplayException(exception);
}

// Takes ownership of new_reference; null becomes a Fault, so "tuple" gives "the interpreter could
// not create a tuple".
Ref created(PyObject* new_reference, const char* what, std::source_location where) {
    if (new_reference == nullptr) {
        // Fault carries only text, so the interpreter's own exception is taken, which clears it,
        // and displayed before it is lost.
        if (Ref pending = Ref::steal(PyErr_GetRaisedException())) {
            PyErr_DisplayException(pending.get());
        }
        throw Fault(std::format("the interpreter could not create a {}", what), where);
    }
    return Ref::steal(new_reference);
}

}  // namespace tolsa::py

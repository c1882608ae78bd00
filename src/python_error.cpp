/*
 * Moves Python exceptions between the interpreter's pending-error slot and PythonError, which owns
 * one reference to the exception. The throwing helpers set or find a pending error, fetch it and
 * throw it; restore() puts it back for the interpreter. take_error() and drop_error() consume it
 * through handle(), so an internal fault is rethrown instead of being swallowed. The text helpers
 * at the end drop ordinary errors that way and give a fallback text or nullopt.
 */
#include "python_error.hpp"

#include "internal_fault.hpp"

namespace tolsa::py {

PythonError::PythonError(Ref exception) noexcept : exception_(std::move(exception)) {}

PythonError::PythonError(const PythonError& other) noexcept : exception_(other.exception_.copy()) {}

PythonError PythonError::fetch() noexcept {
    if (PyObject* pending = PyErr_GetRaisedException()) {
        return PythonError(Ref::steal(pending));
    }
    // A C API call failed without saying why: report that instead of losing the failure.
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return PythonError(Ref::steal(PyErr_GetRaisedException()));
}

bool PythonError::matches(PyObject* type) const noexcept {
    return PyErr_GivenExceptionMatches(exception_.get(), type) != 0;
}

// Gives the reference away, so this object holds no exception afterwards.
void PythonError::restore() noexcept { PyErr_SetRaisedException(exception_.release()); }

// Either outcome moves the exception out, so call this once per error.
Ref PythonError::handle() {
    if (is_internal_fault(exception_.get())) {
        report_resumed_fault(exception_.get());
        throw PythonError(std::move(exception_));
    }
    return std::move(exception_);
}

void throw_pending() { throw PythonError::fetch(); }

void throw_error(PyObject* type, std::string_view message) {
    // Malformed UTF-8 is replaced, so a bad byte in the message cannot displace the intended
    // exception type.
    Ref text = created(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                            "replace"),
                       "str");
    PyErr_SetObject(type, text.get());
    throw_pending();
}

Ref take_error() { return PythonError::fetch().handle(); }

void drop_error() {
    // Without this check fetch() would make up a SystemError when nothing is pending.
    if (PyErr_Occurred() != nullptr) {
        Ref dropped = take_error();
    }
}

std::optional<std::string> str_of(PyObject* object) {
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) {
        drop_error();
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        drop_error();
        return std::nullopt;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string type_name_of(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
    }
    drop_error();
    return "<failed to extract type name>";
}

std::string exception_text(PyObject* exception) {
    std::string text = type_name_of(exception);
    text += ": ";
    text += str_of(exception).value_or("<exception str() failed>");
    return text;
}

}  // namespace tolsa::py

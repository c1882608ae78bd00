/*
 * Moves Python exceptions between the thread's error indicator and C++ throws, and converts
 * message text between str and UTF-8. fetch() empties the indicator into a PythonError, restore()
 * fills it again, and handle() decides whether native code may keep the exception. The text
 * helpers clear failed conversions through drop_error(), so they can themselves throw when the
 * pending exception is not an Exception.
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

// Ownership goes back to the interpreter and exception_ becomes null, so a second call would clear
// the thread's current exception.
void PythonError::restore() noexcept { PyErr_SetRaisedException(exception_.release()); }

Ref PythonError::handle() {
    if (is_internal_fault(exception_.get())) {
        report_resumed_fault(exception_.get());
        throw PythonError(std::move(exception_));
    }
    // KeyboardInterrupt, SystemExit, GeneratorExit and the like ask the program to stop, not
    // report a failure: like `except Exception`, native code leaves them alone.
    if (!matches(PyExc_Exception)) {
        throw PythonError(std::move(exception_));
    }
    return std::move(exception_);
}

void throw_pending() { throw PythonError::fetch(); }

Ref message_text(std::string_view utf8) {
    const auto size = static_cast<Py_ssize_t>(utf8.size());
    if (PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), size, "surrogatepass")) {
        return Ref::steal(text);
    }
    // The indicator must be empty before the second attempt. That attempt decodes the whole text
    // again: "a" and the byte FF give "a" and U+FFFD, and surrogate bytes elsewhere in the text
    // are replaced too.
    drop_error();
    return created(PyUnicode_DecodeUTF8(utf8.data(), size, "replace"), "str");
}

std::optional<std::string> message_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Only a lone surrogate makes the strict encoding fail.
    drop_error();
    // Writes U+D800 as the bytes ED A0 80, which message_text() decodes to the same surrogate.
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) {
        drop_error();
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

void throw_error(PyObject* type, std::string_view message) {
    Ref text = message_text(message);
    PyErr_SetObject(type, text.get());
    throw_pending();
}

Ref take_error() { return PythonError::fetch().handle(); }

void drop_error() {
    // With nothing pending, fetch() would make a SystemError only for it to be discarded.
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
    return message_utf8(text.get());
}

std::string type_name_of(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name) {
        if (auto utf8 = message_utf8(name.get())) {
            return *std::move(utf8);
        }
    } else {
        // Needed only when the name lookup failed; message_utf8() has already cleared its own
        // error.
        drop_error();
    }
    return "<failed to extract type name>";
}

std::string exception_text(PyObject* exception) {
    std::string text = type_name_of(exception);
    text += ": ";
    // ValueError("bad") gives "ValueError: bad"; an empty str() leaves the text ending in ": ".
    text += str_of(exception).value_or("<exception str() failed>");
    return text;
}

}  // namespace tolsa::py

/*
 * Implements the conversions that need no template, and the sequence and dict steps the templates
 * are built on. A vector conversion calls prepare_sequence(), then iterate(), then next_item()
 * until it returns an empty Ref. A refused conversion leaves as a PythonError, which
 * convert_argument() passes to argument_error() to add the parameter name.
 */
#include "convert.hpp"

#include <algorithm>
#include <format>

namespace tolsa::py {
namespace {

// The most room a size hint may reserve up front; longer sequences grow as they are read.
constexpr std::size_t reserve_limit = 4096;

}  // namespace

void throw_refusal(PyObject* object, std::string_view target) {
    throw_error(PyExc_TypeError, std::format("'{}' object cannot be converted to '{}'",
                                             type_name_of(object), target));
}

PythonError argument_error(PythonError error, const char* name) {
    // Subclasses of TypeError and all other exceptions keep their type and text.
    if (!error.is_exactly(PyExc_TypeError)) {
        return error;
    }
    Ref original = error.handle();
    const std::string message = std::format(
        "argument '{}': {}", name, str_of(original.get()).value_or("<exception str() failed>"));
    Ref replacement = checked(PyObject_CallOneArg(PyExc_TypeError, message_text(message).get()));
    // PyException_GetCause returns an owned reference or null, and PyException_SetCause takes
    // ownership, hence the release().
    if (Ref cause = Ref::steal(PyException_GetCause(original.get()))) {
        PyException_SetCause(replacement.get(), cause.release());
    }
    return PythonError(std::move(replacement));
}

std::string Converter<std::string>::from_python(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        throw_refusal(object, "str");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        throw_pending();
    }
    // Copied because the UTF-8 buffer belongs to the str object. The explicit size keeps embedded
    // null characters.
    return std::string(utf8, static_cast<std::size_t>(size));
}

Ref Converter<std::string>::to_python(std::string_view value) {
    return created(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())),
                   "str");
}

namespace detail {

std::size_t prepare_sequence(PyObject* object) {
    // A str passes the sequence check below, so it would otherwise be split into one-character
    // items.
    if (PyUnicode_Check(object)) {
        throw_error(PyExc_TypeError, "a str cannot be converted to a list of items");
    }
    if (PySequence_Check(object) == 0) {
        throw_refusal(object, "Sequence");
    }
    const Py_ssize_t hint = PyObject_Size(object);
    if (hint < 0) {
        drop_error();
        return 0;
    }
    // A reported length of 10000 reserves room for 4096 items, and a length of 3 for exactly 3.
    return std::min(static_cast<std::size_t>(hint), reserve_limit);
}

std::vector<std::pair<Ref, Ref>> dict_entries(PyObject* object) {
    if (!PyDict_Check(object)) {
        throw_refusal(object, "dict");
    }
    std::vector<std::pair<Ref, Ref>> entries;
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object)));
    if (!PyDict_CheckExact(object)) {
        // A subclass may order its iteration differently from its storage.
        const Ref keys = iterate(object);
        while (Ref key = next_item(keys.get())) {
            // May run the subclass's own __getitem__; the key is held by a Ref meanwhile.
            Ref value = checked(PyObject_GetItem(object, key.get()));
            entries.emplace_back(std::move(key), std::move(value));
        }
        return entries;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Taking references runs no Python code, so the dict cannot change during this walk.
    while (PyDict_Next(object, &position, &key, &value)) {
        entries.emplace_back(Ref::borrow(key), Ref::borrow(value));
    }
    return entries;
}

Ref iterate(PyObject* object) { return checked(PyObject_GetIter(object)); }

Ref next_item(PyObject* iterator) {
    PyObject* item = nullptr;
    // A result of 0 is the end of the iteration and leaves `item` null, which gives the empty Ref
    // that stops the callers' loops.
    if (PyIter_NextItem(iterator, &item) < 0) {
        throw_pending();
    }
    return Ref::steal(item);
}

}  // namespace detail
}  // namespace tolsa::py

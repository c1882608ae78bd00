#pragma once

// Conversions between Python objects and native values.
//
// Converter<T> has two static functions:
//   T   from_python(PyObject* object)   throws PythonError if the object is refused
//   Ref to_python(const T& value)       a new object; an interpreter allocation failure is a fault
//
// Provided here: std::string (text), double (float), std::vector<T> (list of items), Ref (any
// object), std::optional<T> (None when absent) and, towards Python only, any map with text keys
// (a dict filled in the map's order). list_to_python makes a list from any span, and
// detail::dict_entries holds a dict's entries for conversions of dicts. Class values (copies of
// a class's native value) get theirs from ClassValue<Class> in instance.hpp. Further types
// specialise Converter the same way.
//
// The argument-error convention: convert_argument<T>(object, "name") converts; if that fails
// with exactly TypeError, the error is replaced by TypeError("argument 'name': " + str(error))
// keeping the original __cause__; any other exception passes unchanged.

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal_fault.hpp"
#include "python_error.hpp"
#include "ref.hpp"

namespace tolsa::py {

template <class T>
struct Converter;

// TypeError "'{type}' object cannot be converted to '{target}'", {type} being the __qualname__
// of the object's type.
[[noreturn]] void throw_refusal(PyObject* object, std::string_view target);

// Applies the argument-error convention to a failed conversion of the argument `name`.
[[nodiscard]] PythonError argument_error(PythonError error, const char* name);

template <class T>
[[nodiscard]] T convert_argument(PyObject* object, const char* name) {
    try {
        return Converter<T>::from_python(object);
    } catch (PythonError& error) {
        throw argument_error(std::move(error), name);
    }
}

template <>
struct Converter<std::string> {
    // A str or str subclass, copied as UTF-8 (a lone surrogate raises UnicodeEncodeError).
    static std::string from_python(PyObject* object);
    static Ref to_python(std::string_view value);
};

template <>
struct Converter<double> {
    // An exact float directly; anything else through the interpreter's float conversion.
    static double from_python(PyObject* object) {
        if (PyFloat_CheckExact(object)) {
            return PyFloat_AS_DOUBLE(object);
        }
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred() != nullptr) {
            throw_pending();
        }
        return value;
    }
    static Ref to_python(double value) { return created(PyFloat_FromDouble(value), "float"); }
};

template <>
struct Converter<Ref> {
    // Any object; native code keeps a new reference.
    static Ref from_python(PyObject* object) noexcept { return Ref::borrow(object); }
    static Ref to_python(const Ref& value) noexcept { return value.copy(); }
};

namespace detail {

// Refuses a str and any non-sequence; returns how many items to reserve room for (len() is
// only a hint: its failure is ignored, and a huge answer reserves no more than a bounded amount).
std::size_t prepare_sequence(PyObject* object);
// An iterator over the object.
Ref iterate(PyObject* object);
// The next item, or an empty Ref at the end; throws if the iteration raises.
Ref next_item(PyObject* iterator);

}  // namespace detail

// A new list of the converted values.
template <class T>
[[nodiscard]] Ref list_to_python(std::span<const T> values) {
    Ref list = created(PyList_New(static_cast<Py_ssize_t>(values.size())), "list");
    for (std::size_t index = 0; index < values.size(); ++index) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index),
                        Converter<T>::to_python(values[index]).release());
    }
    return list;
}

template <class T>
struct Converter<std::vector<T>> {
    static std::vector<T> from_python(PyObject* object) {
        std::vector<T> items;
        items.reserve(detail::prepare_sequence(object));
        Ref iterator = detail::iterate(object);
        while (Ref item = detail::next_item(iterator.get())) {
            items.push_back(Converter<T>::from_python(item.get()));
        }
        return items;
    }
    static Ref to_python(const std::vector<T>& values) {
        return list_to_python(std::span<const T>(values));
    }
};

template <class T>
struct Converter<std::optional<T>> {
    // None is absent; anything else converts as T.
    static std::optional<T> from_python(PyObject* object) {
        if (object == Py_None) {
            return std::nullopt;
        }
        return Converter<T>::from_python(object);
    }
    static Ref to_python(const std::optional<T>& value) {
        return value ? Converter<T>::to_python(*value) : Ref::borrow(Py_None);
    }
};

namespace detail {

// The entries of a dict, each held by a new reference: converting them may run Python code
// (__float__, __index__) that changes the dict, which must not happen during a walk over it.
// They come in the dict's iteration order: for an exact dict its storage order, for a subclass
// whatever its iteration gives (an OrderedDict after move_to_end, an __iter__ of its own), each
// value read with its __getitem__.
std::vector<std::pair<Ref, Ref>> dict_entries(PyObject* object);

// Calls on_entry(key, value) with borrowed references for each entry of a dict, in its iteration
// order. When the dict is exact and converts_without_code(key, value) holds for every entry, it
// is read in place; otherwise its entries are first held by new references (dict_entries), since
// a conversion that runs Python code may change the dict during the walk.
template <class Predicate, class OnEntry>
void walk_dict(PyObject* object, Predicate converts_without_code, OnEntry&& on_entry) {
    if (!PyDict_Check(object)) {
        throw_refusal(object, "dict");
    }
    if (!PyDict_CheckExact(object)) {
        for (const auto& [held_key, held_value] : dict_entries(object)) {
            on_entry(held_key.get(), held_value.get());
        }
        return;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool in_place = true;
    while (in_place && PyDict_Next(object, &position, &key, &value)) {
        in_place = converts_without_code(key, value);
    }
    if (in_place) {
        position = 0;
        while (PyDict_Next(object, &position, &key, &value)) {
            on_entry(key, value);
        }
        return;
    }
    for (const auto& [held_key, held_value] : dict_entries(object)) {
        on_entry(held_key.get(), held_value.get());
    }
}

}  // namespace detail

// A map keyed by text: std::map, or any container that names its key_type and mapped_type and
// iterates as (key, value) pairs.
template <class M>
concept TextKeyedMap = std::same_as<typename M::key_type, std::string> &&
                       requires(const M& map) {
                           typename M::mapped_type;
                           map.begin();
                           map.end();
                       };

template <TextKeyedMap M>
struct Converter<M> {
    using V = typename M::mapped_type;

    // A new dict whose keys are inserted in the map's order. A failed insertion releases the
    // partly built dict and propagates the error.
    static Ref to_python(const M& values) {
        Ref dict = created(PyDict_New(), "dict");
        for (const auto& [key, value] : values) {
            const Ref key_object = Converter<std::string>::to_python(key);
            const Ref value_object = Converter<V>::to_python(value);
            if (PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) < 0) {
                throw_pending();
            }
        }
        return dict;
    }
};

}  // namespace tolsa::py

/*
 * Sorts the arguments of a call into one slot per parameter, or throws the TypeError that says why
 * they do not fit. Both entry points run the same steps: positional arguments fill the leading
 * slots, each keyword is matched to a parameter and fills its slot, and a last pass looks for
 * required slots still empty. A null slot means absent throughout, so the slots must be null on
 * entry. The stored pointers are borrowed from the caller's arguments and are valid only while
 * those live.
 */
#include "arguments.hpp"

#include <format>
#include <optional>
#include <string>

#include "python_error.hpp"

namespace tolsa::py {
namespace {

// "StateDelta.__new__()" or "certify_action()".
std::string callable_name(const SignatureView& signature) {
    return signature.owner != nullptr
               ? std::format("{}.{}()", signature.owner, signature.function)
               : std::format("{}()", signature.function);
}

[[noreturn]] void throw_too_many(const SignatureView& signature, std::size_t given) {
    const std::size_t total = signature.names.size();
    const char* verb = given == 1 ? "was" : "were";
    // With optional parameters the message gives a range: one required of three, called with four,
    // reads "takes from 1 to 3 positional arguments but 4 were given".
    if (signature.required == total) {
        throw_error(PyExc_TypeError,
                    std::format("{} takes {} positional arguments but {} {} given",
                                callable_name(signature), total, given, verb));
    }
    throw_error(PyExc_TypeError,
                std::format("{} takes from {} to {} positional arguments but {} {} given",
                            callable_name(signature), signature.required, total, given, verb));
}

// The keyword as the message shows it: a str (or str subclass) by its own text, never through
// its __str__, lone surrogates kept; any other object by its repr(), whose error (raised by the
// object's own code) propagates unchanged.
[[noreturn]] void throw_unexpected_keyword(const SignatureView& signature, PyObject* keyword) {
    // Ends with the opening quote; the closing one is in the format string below, after the
    // keyword.
    const std::string message = std::format("{} got an unexpected keyword argument '",
                                            callable_name(signature));
    Ref shown = PyUnicode_Check(keyword) ? Ref::borrow(keyword) : checked(PyObject_Repr(keyword));
    Ref text = created(PyUnicode_FromFormat("%s%U'", message.c_str(), shown.get()), "str");
    PyErr_SetObject(PyExc_TypeError, text.get());
    throw_pending();
}

[[noreturn]] void throw_multiple_values(const SignatureView& signature, std::size_t index) {
    throw_error(PyExc_TypeError, std::format("{} got multiple values for argument '{}'",
                                             callable_name(signature), signature.names[index]));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const SignatureView& signature, std::span<PyObject* const> values,
                        std::size_t count) {
    // `count` must be the number of empty required slots, because it decides the separators. For
    // three, the second name is preceded by ", " and the third by ", and "; for two, the second is
    // preceded by " and " alone.
    std::string list;
    std::size_t listed = 0;
    for (std::size_t index = 0; index < signature.required; ++index) {
        if (values[index] != nullptr) {
            continue;
        }
        if (listed > 0) {
            list += count > 2 ? ", " : " ";
            if (listed + 1 == count) {
                list += "and ";
            }
        }
        list += std::format("'{}'", signature.names[index]);
        ++listed;
    }
    return list;
}

void check_missing(const SignatureView& signature, std::span<PyObject* const> values) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < signature.required; ++index) {
        count += values[index] == nullptr ? 1 : 0;
    }
    if (count == 0) {
        return;
    }
    throw_error(PyExc_TypeError,
                std::format("{} missing {} required positional {}: {}", callable_name(signature),
                            count, count == 1 ? "argument" : "arguments",
                            quoted_list(signature, values, count)));
}

PyObject* interned_name(const SignatureView& signature, std::size_t index) {
    return signature.interned[index].get(
        [&] { return created(PyUnicode_InternFromString(signature.names[index]), "str"); });
}

// The parameter a keyword names: keyword names are normally interned, so identity decides
// almost always; text comparison covers names built at run time.
std::optional<std::size_t> parameter_named(const SignatureView& signature, PyObject* keyword) {
    const std::size_t total = signature.names.size();
    for (std::size_t index = 0; index < total; ++index) {
        if (interned_name(signature, index) == keyword) {
            return index;
        }
    }
    // A keyword dictionary can hold keys that are not str; these match no parameter and are
    // reported as unexpected.
    if (PyUnicode_Check(keyword)) {
        for (std::size_t index = 0; index < total; ++index) {
            if (PyUnicode_EqualToUTF8(keyword, signature.names[index]) == 1) {
                return index;
            }
        }
    }
    return std::nullopt;
}

void place_keyword(const SignatureView& signature, PyObject* keyword, PyObject* value,
                   std::span<PyObject*> out) {
    const std::optional<std::size_t> index = parameter_named(signature, keyword);
    if (!index) {
        throw_unexpected_keyword(signature, keyword);
    }
    // The slot may have been filled by position or by an earlier keyword: with `dimension` as the
    // first parameter, f(x, dimension=y) finds slot 0 taken.
    if (out[*index] != nullptr) {
        throw_multiple_values(signature, *index);
    }
    out[*index] = value;
}

void place_positional(const SignatureView& signature, PyObject* const* args, std::size_t given,
                      std::span<PyObject*> out) {
    // Checked before the copy, since `out` has only one slot per parameter and a surplus argument
    // would be written past its end.
    if (given > signature.names.size()) {
        throw_too_many(signature, given);
    }
    for (std::size_t index = 0; index < given; ++index) {
        out[index] = args[index];
    }
}

}  // namespace

void parse_fast_call(SignatureView signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out) {
    // Strips the flag bit that vectorcall callers may set in the count.
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    place_positional(signature, args, given, out);
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t index = 0; index < keywords; ++index) {
            // Keyword values follow the positional ones: with two positional arguments, the first
            // keyword's value is args[2].
            place_keyword(signature, PyTuple_GET_ITEM(kwnames, index),
                          args[given + static_cast<std::size_t>(index)], out);
        }
    }
    // Runs last because a keyword may fill a required slot that the positional arguments left
    // empty. Empty optional slots stay null, so the caller can apply its defaults.
    check_missing(signature, out);
}

void parse_tuple_call(SignatureView signature, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> out) {
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    // Reads the tuple's own item array, so both call forms can share place_positional().
    place_positional(signature, PySequence_Fast_ITEMS(args), given, out);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        // Matching runs no Python code, so the dictionary cannot change under the walk.
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            place_keyword(signature, keyword, value, out);
        }
    }
    check_missing(signature, out);
}

}  // namespace tolsa::py

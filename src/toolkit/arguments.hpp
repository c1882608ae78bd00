#pragma once

// Argument parsing, driven by one constant Signature per callable.
//
//   constinit Signature<3> new_signature{"StateDelta", "__new__",
//                                         {"dimension", "from_value", "to_value"}, 1};
//
// `owner` is the class name (nullptr for a module function), `function` the callable's name
// ("__new__" for constructors), then every parameter name in order and how many leading ones
// are required. Every parameter may be given by position or by keyword. Parsing fills an
// Arguments<N> with borrowed references (absent ones null) and raises TypeError with the
// fixed messages (arguments.cpp) for surplus, unknown, repeated or missing arguments. It does
// not allocate: keyword names are compared by identity with interned parameter names (made
// once per signature), then by text.
//
// The entry templates (entries.hpp) parse and then call the body with the Arguments; the body
// converts each argument in parameter order with the argument-error convention:
//
//   std::string dimension = args.get<std::string>(0);           // required
//   double from_value = args.get_or<double>(1, 0.0);            // absent -> 0.0
//   auto deltas = args.get_unless_none<std::vector<StateDelta>>(2, {});  // absent/None -> {}

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "convert.hpp"
#include "internal_fault.hpp"
#include "once.hpp"

namespace tolsa::py {

// A signature's parts as the (non-template) parser sees them.
struct SignatureView {
    const char* owner;
    const char* function;
    std::span<const char* const> names;
    std::size_t required;
    std::span<OnceRef> interned;
};

template <std::size_t N>
struct Signature {
    const char* owner;
    const char* function;
    std::array<const char*, N> names;
    std::size_t required;
    // Interned parameter names, made on first use and kept for the life of the process.
    std::array<OnceRef, N> interned{};

    [[nodiscard]] SignatureView view() noexcept {
        return {owner, function, names, required, interned};
    }
};

// Fill `out` (one slot per parameter) from a fast call: `nargs` positional arguments followed
// by one value per name in the tuple `kwnames` (which may be null).
void parse_fast_call(SignatureView signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out);
// Fill `out` from a tuple of positional arguments and a dictionary of keywords (may be null).
void parse_tuple_call(SignatureView signature, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> out);

template <std::size_t N>
class Arguments {
public:
    explicit Arguments(Signature<N>& signature) noexcept : signature_(signature) {}

    // The argument as given (borrowed), or null when absent.
    [[nodiscard]] PyObject* raw(std::size_t index) const noexcept { return values_[index]; }
    [[nodiscard]] bool given(std::size_t index) const noexcept { return values_[index] != nullptr; }
    [[nodiscard]] const char* name(std::size_t index) const noexcept {
        return signature_.names[index];
    }

    // The converted argument; it must have been given (required parameters always are).
    template <class T>
    [[nodiscard]] T get(std::size_t index) const {
        if (!given(index)) {
            fail("a parameter without a default was not given");
        }
        return convert_argument<T>(values_[index], name(index));
    }
    // The converted argument, or `fallback` when it was not given (None is converted).
    template <class T>
    [[nodiscard]] T get_or(std::size_t index, T fallback) const {
        return given(index) ? convert_argument<T>(values_[index], name(index)) : std::move(fallback);
    }
    // The converted argument, or `fallback` when it was not given or is None.
    template <class T>
    [[nodiscard]] T get_unless_none(std::size_t index, T fallback) const {
        return given(index) && values_[index] != Py_None
                   ? convert_argument<T>(values_[index], name(index))
                   : std::move(fallback);
    }

    void parse_fast_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        py::parse_fast_call(signature_.view(), args, nargs, kwnames, values_);
    }
    void parse_tuple_call(PyObject* args, PyObject* kwargs) {
        py::parse_tuple_call(signature_.view(), args, kwargs, values_);
    }

private:
    Signature<N>& signature_;
    std::array<PyObject*, N> values_{};
};

}  // namespace tolsa::py

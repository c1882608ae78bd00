#pragma once

// Entry points: the functions the interpreter calls, generated from a class file's bodies. Each
// runs its body inside the boundary guard (guard.hpp); parsing, borrowing, conversion and the
// argument-error convention happen here, so bodies only say what the operation does.
//
// Slot entries (pass their address in ClassSpec, class_builder.hpp):
//   constructor<signature, body>   tp_new: parses all arguments first, then
//                                  Ref body(PyTypeObject* type, const Arguments<N>& args)
//                                  which converts them in order and then calls make_instance.
//   repr<body>                     std::string body(const T& value), under a shared borrow.
//
// Attribute table entries (PyGetSetDef):
//   field<&T::member>("name", doc, error_name)  get: a new object converted from the field
//       (shared borrow); set: convert the value first (argument-error convention under
//       error_name, default "name"), then take the exclusive borrow and replace the field;
//       deletion raises AttributeError "can't delete attribute". doc defaults to "".
//   readonly_field<&T::member>("name", doc)  get as field<>; no setter, so assigning or
//       deleting raises the interpreter's AttributeError for a read-only attribute.
//   property<getter>("name", doc)   read only: Ref getter(const Shared<T>&)
//   property<getter, setter>("name", doc, error_name)
//                                   void setter(const Exclusive<T>&, V value), V converted first.
//
// Method table entries (PyMethodDef):
//   method<signature, body>("name", doc)   fast call with keywords; the instance is borrowed
//       before the arguments are converted, shared or exclusive as the body's first parameter
//       says: Ref body(const Shared<T>&, const Arguments<N>&) or (const Exclusive<T>&, ...).
//   method_noargs<body>("name", doc)       no-argument convention: Ref body(const Shared<T>&)
//       or (const Exclusive<T>&).
//   function<signature, body>("name", doc) a module function (fast call with keywords):
//       Ref body(PyObject* module, const Arguments<N>& args).
// Method docs normally come from signed_doc<"name", "($self, ...)", "...">.

#include <Python.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "convert.hpp"
#include "guard.hpp"
#include "instance.hpp"
#include "python_error.hpp"

namespace tolsa::py {

// AttributeError "can't delete attribute" when a setter is called for deletion (null value).
void refuse_deletion(PyObject* value);

namespace detail {

template <class Signature>
struct signature_size;
template <std::size_t N>
struct signature_size<Signature<N>> : std::integral_constant<std::size_t, N> {};

template <auto& Sig>
using ArgumentsFor = Arguments<signature_size<std::remove_cvref_t<decltype(Sig)>>::value>;

template <class Member>
struct member_traits;
template <class T, class F>
struct member_traits<F T::*> {
    using Object = T;
    using Field = F;
};

// The borrow a body asks for through its first parameter.
template <class Body>
struct borrow_of;
template <class T, class... Rest>
struct borrow_of<Ref (*)(const Shared<T>&, Rest...)> {
    using Value = T;
    using Borrow = Shared<T>;
};
template <class T, class... Rest>
struct borrow_of<Ref (*)(const Exclusive<T>&, Rest...)> {
    using Value = T;
    using Borrow = Exclusive<T>;
};

template <class Setter>
struct setter_traits;
template <class T, class V>
struct setter_traits<void (*)(const Exclusive<T>&, V)> {
    using Value = T;
    using Converted = std::remove_cvref_t<V>;
};

template <class Body>
struct repr_traits;
template <class T>
struct repr_traits<std::string (*)(const T&)> {
    using Value = T;
};

template <class Function>
PyCFunction as_cfunction(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

inline void* closure_name(const char* name) noexcept { return const_cast<char*>(name); }

}  // namespace detail

// ---- slots ----

template <auto& Sig, auto Body>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_object([&] {
        detail::ArgumentsFor<Sig> arguments(Sig);
        arguments.parse_tuple_call(args, kwargs);
        return Body(type, std::as_const(arguments));
    });
}

template <auto Body>
PyObject* repr(PyObject* self) noexcept {
    using T = typename detail::repr_traits<decltype(Body)>::Value;
    return guard_object([&] {
        Shared<T> reading(self);
        return Converter<std::string>::to_python(Body(reading.value()));
    });
}

// ---- attributes ----

template <auto Member>
PyObject* get_field(PyObject* self, void*) noexcept {
    using Traits = detail::member_traits<decltype(Member)>;
    return guard_object([&] {
        Shared<typename Traits::Object> reading(self);
        return Converter<typename Traits::Field>::to_python(reading.value().*Member);
    });
}

template <auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
    using Traits = detail::member_traits<decltype(Member)>;
    return guard_status([&] {
        refuse_deletion(value);
        auto converted =
            convert_argument<typename Traits::Field>(value, static_cast<const char*>(closure));
        Exclusive<typename Traits::Object> writing(self);
        writing.value().*Member = std::move(converted);
    });
}

template <auto Member>
PyGetSetDef field(const char* name, const char* doc = "", const char* error_name = nullptr) {
    return {name, &get_field<Member>, &set_field<Member>, doc,
            detail::closure_name(error_name != nullptr ? error_name : name)};
}

template <auto Member>
PyGetSetDef readonly_field(const char* name, const char* doc = "") {
    return {name, &get_field<Member>, nullptr, doc, nullptr};
}

template <auto Getter>
PyObject* get_property(PyObject* self, void*) noexcept {
    using Borrow = typename detail::borrow_of<decltype(Getter)>::Borrow;
    return guard_object([&] {
        Borrow borrowed(self);
        return Getter(borrowed);
    });
}

template <auto Setter>
int set_property(PyObject* self, PyObject* value, void* closure) noexcept {
    using Traits = detail::setter_traits<decltype(Setter)>;
    return guard_status([&] {
        refuse_deletion(value);
        auto converted =
            convert_argument<typename Traits::Converted>(value, static_cast<const char*>(closure));
        Exclusive<typename Traits::Value> writing(self);
        Setter(writing, std::move(converted));
    });
}

template <auto Getter>
PyGetSetDef property(const char* name, const char* doc = "") {
    return {name, &get_property<Getter>, nullptr, doc, nullptr};
}

template <auto Getter, auto Setter>
PyGetSetDef property(const char* name, const char* doc = "", const char* error_name = nullptr) {
    return {name, &get_property<Getter>, &set_property<Setter>, doc,
            detail::closure_name(error_name != nullptr ? error_name : name)};
}

// ---- methods and functions ----

template <auto& Sig, auto Body>
PyObject* fast_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    using Borrow = typename detail::borrow_of<decltype(Body)>::Borrow;
    return guard_object([&] {
        detail::ArgumentsFor<Sig> arguments(Sig);
        arguments.parse_fast_call(args, nargs, kwnames);
        Borrow borrowed(self);
        return Body(borrowed, std::as_const(arguments));
    });
}

template <auto Body>
PyObject* noargs_method_entry(PyObject* self, PyObject*) noexcept {
    using Borrow = typename detail::borrow_of<decltype(Body)>::Borrow;
    return guard_object([&] {
        Borrow borrowed(self);
        return Body(borrowed);
    });
}

template <auto& Sig, auto Body>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    return guard_object([&] {
        detail::ArgumentsFor<Sig> arguments(Sig);
        arguments.parse_fast_call(args, nargs, kwnames);
        return Body(module, std::as_const(arguments));
    });
}

template <auto& Sig, auto Body>
PyMethodDef method(const char* name, const char* doc) {
    return {name, detail::as_cfunction(&fast_method_entry<Sig, Body>), METH_FASTCALL | METH_KEYWORDS,
            doc};
}

template <auto Body>
PyMethodDef method_noargs(const char* name, const char* doc) {
    return {name, detail::as_cfunction(&noargs_method_entry<Body>), METH_NOARGS, doc};
}

template <auto& Sig, auto Body>
PyMethodDef function(const char* name, const char* doc) {
    return {name, detail::as_cfunction(&function_entry<Sig, Body>), METH_FASTCALL | METH_KEYWORDS,
            doc};
}

}  // namespace tolsa::py

#pragma once

// What the module initialiser adds: each export makes the object to add (a class or a built-in
// function), and add_export adds it under its __name__ and appends that name to __all__.
//
//   constexpr Export exports[] = {&class_export<StateDeltaClass>,
//                                 &function_export<certify_action_definition>};

#include <Python.h>

#include "ref.hpp"

namespace tolsa::py {

using Export = Ref (*)(PyObject* module);

// Adds `object` to the module under its __name__ (which must be a str) and appends the name to
// the module's __all__ (made as an empty list first if it does not exist).
void add_export(PyObject* module, Ref object);

// A built-in function made from `definition`, bound to the module as __self__ and with the
// module's __name__ as __module__.
[[nodiscard]] Ref make_module_function(PyObject* module, PyMethodDef& definition);

template <class Class>
Ref class_export(PyObject*) {
    return Ref::borrow(reinterpret_cast<PyObject*>(Class::type()));
}

template <PyMethodDef& Definition>
Ref function_export(PyObject* module) {
    return make_module_function(module, Definition);
}

}  // namespace tolsa::py

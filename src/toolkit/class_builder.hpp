#pragma once

// Heap types made from PyType_Spec descriptions, once per process.
//
//   PyTypeObject* StateDeltaClass::type() {
//       static constinit OnceRef cell;
//       return as_type(cell.get([] {
//           return create_class<tolsa::StateDelta>({
//               .name = "StateDelta",
//               .doc = signed_doc<"StateDelta", "(dimension, ...)", "A single ...">,
//               .constructor = constructor<new_signature, construct>,
//               .repr = repr<describe>,
//               .getset = attributes,
//           });
//       }));
//   }
//
// Every class is named "builtins.<name>" (so __module__ is "builtins"), derives from object,
// has no __dict__, no weak references, no comparison or hash slots and no garbage-collector
// support, and is immutable (its attributes cannot be replaced from Python); the deallocator is dealloc<T> (instance.hpp) and the instance layout Instance<T>.
// `.doc` goes into the docstring slot as given (use signed_doc for a class with a constructor).
// Without a constructor, calling the class raises TypeError "No constructor defined for <name>".
// Only `.subclassable = true` lets Python code derive from the class.

#include <Python.h>

#include "instance.hpp"
#include "ref.hpp"

namespace tolsa::py {

struct ClassSpec {
    const char* name;                  // the class name, without "builtins."
    const char* doc;                   // the docstring slot's text
    bool subclassable = false;
    newfunc constructor = nullptr;     // tp_new; nullptr: not constructible from Python
    reprfunc repr = nullptr;
    PyGetSetDef* getset = nullptr;     // static, terminated by an empty entry
    PyMethodDef* methods = nullptr;    // static, terminated by an empty entry
};

// Makes the type; `basicsize` is the instance size and `dealloc` its deallocator.
[[nodiscard]] Ref create_type(const ClassSpec& spec, Py_ssize_t basicsize, destructor dealloc);

template <class T>
[[nodiscard]] Ref create_class(const ClassSpec& spec) {
    return create_type(spec, static_cast<Py_ssize_t>(sizeof(Instance<T>)), &dealloc<T>);
}

[[nodiscard]] inline PyTypeObject* as_type(PyObject* object) noexcept {
    return reinterpret_cast<PyTypeObject*>(object);
}

}  // namespace tolsa::py

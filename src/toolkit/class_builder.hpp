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
// has no __dict__, no weak references and no comparison or hash slots, and is immutable (its
// attributes cannot be replaced from Python); the deallocator is dealloc<T> (instance.hpp) and
// the instance layout Instance<T>. A class takes part in garbage collection exactly when its
// value names the Python references it holds (HoldsReferences, instance.hpp): it then gets
// traverse<T> and clear<T>; a class of plain native values stays outside the collector.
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

// What a class's instances need from the type: their size, their deallocator and, for a value
// that holds Python references, the collector's traversal and clearing (both null otherwise).
struct InstanceSlots {
    Py_ssize_t basicsize;
    destructor dealloc;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

// Makes the type; with `instance.traverse` set it takes part in garbage collection.
[[nodiscard]] Ref create_type(const ClassSpec& spec, const InstanceSlots& instance);

template <class T>
[[nodiscard]] Ref create_class(const ClassSpec& spec) {
    InstanceSlots instance{.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>)),
                           .dealloc = &dealloc<T>};
    if constexpr (HoldsReferences<T>) {
        instance.traverse = &traverse<T>;
        instance.clear = &clear<T>;
    }
    return create_type(spec, instance);
}

[[nodiscard]] inline PyTypeObject* as_type(PyObject* object) noexcept {
    return reinterpret_cast<PyTypeObject*>(object);
}

}  // namespace tolsa::py

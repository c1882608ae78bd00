#include "class_builder.hpp"

#include <array>
#include <cstddef>
#include <format>
#include <string>

#include "guard.hpp"
#include "python_error.hpp"

namespace tolsa::py {
namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return guard_object([&]() -> Ref {
        Ref name = checked(PyType_GetName(type));
        Ref message = created(PyUnicode_FromFormat("No constructor defined for %U", name.get()), "str");
        PyErr_SetObject(PyExc_TypeError, message.get());
        throw_pending();
    });
}

template <class Function>
void* slot_value(Function* function) noexcept {
    return reinterpret_cast<void*>(function);
}

}  // namespace

Ref create_type(const ClassSpec& spec, const InstanceSlots& instance) {
    std::array<PyType_Slot, 9> slots{};
    std::size_t used = 0;
    auto add = [&](int slot, void* value) {
        if (value != nullptr) {
            slots[used++] = {slot, value};
        }
    };
    add(Py_tp_dealloc, slot_value(instance.dealloc));
    add(Py_tp_traverse, instance.traverse != nullptr ? slot_value(instance.traverse) : nullptr);
    add(Py_tp_clear, instance.clear != nullptr ? slot_value(instance.clear) : nullptr);
    add(Py_tp_new, spec.constructor != nullptr ? slot_value(spec.constructor)
                                               : slot_value(&no_constructor));
    add(Py_tp_doc, const_cast<char*>(spec.doc));
    add(Py_tp_repr, spec.repr != nullptr ? slot_value(spec.repr) : nullptr);
    add(Py_tp_getset, spec.getset);
    add(Py_tp_methods, spec.methods);
    // The remaining slot stays {0, nullptr}, which ends the list.
    const bool collected = instance.traverse != nullptr;

    // The interpreter copies the name and the docstring.
    const std::string full_name = std::format("builtins.{}", spec.name);
    PyType_Spec type_spec{
        .name = full_name.c_str(),
        .basicsize = static_cast<int>(instance.basicsize),
        .itemsize = 0,
        // Immutable: replacing __new__ on the class (or deleting it) would let Python make
        // instances whose native value was never constructed. A collected class is allocated
        // and freed through the collector (the interpreter picks the GC free function).
        .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                           (spec.subclassable ? Py_TPFLAGS_BASETYPE : 0UL) |
                                           (collected ? Py_TPFLAGS_HAVE_GC : 0UL)),
        .slots = slots.data(),
    };
    return checked(PyType_FromSpec(&type_spec));
}

}  // namespace tolsa::py

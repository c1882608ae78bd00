/*
 * Publishes objects on a module under their own __name__ while keeping __all__ in step, and builds
 * the module-bound functions that can be exported this way.
 */
#include "module_exports.hpp"

#include "internal_fault.hpp"
#include "python_error.hpp"

namespace tolsa::py {

void add_export(PyObject* module, Ref object) {
    Ref name = checked(PyObject_GetAttrString(object.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) {
        fail("an export's __name__ is not a str");
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) {
        throw_pending();
    }
    Ref all = Ref::steal(found);
    if (!all) {
        // The new list is stored on the module before the append, so the append below changes the
        // list that the module holds.
        all = created(PyList_New(0), "list");
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            throw_pending();
        }
    }
    // Nothing looks for an earlier entry: exporting one name twice lists it twice, while the
    // attribute is replaced.
    if (PyList_Append(all.get(), name.get()) < 0 ||
        PyObject_SetAttr(module, name.get(), object.get()) < 0) {
        throw_pending();
    }
}

Ref make_module_function(PyObject* module, PyMethodDef& definition) {
    Ref module_name = checked(PyModule_GetNameObject(module));
    return checked(PyCMethod_New(&definition, module, module_name.get(), nullptr));
}

}  // namespace tolsa::py

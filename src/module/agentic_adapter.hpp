#pragma once

// The AgenticAdapter class: holds the built-in agentic adapter record. Certification reads that
// very record in place, under a shared borrow of the instance.

#include <Python.h>

#include "adapter.hpp"
#include "instance.hpp"

namespace tolsa::py {

struct AgenticAdapterClass {
    using Value = tolsa::agentic::AgenticDomainAdapter;
    static constexpr const char* name = "AgenticAdapter";
    static PyTypeObject* type();
};

// Whether `object` is an AgenticAdapter (the class is final: no subclasses exist).
[[nodiscard]] inline bool is_agentic_adapter(PyObject* object) {
    return Py_IS_TYPE(object, AgenticAdapterClass::type());
}

}  // namespace tolsa::py

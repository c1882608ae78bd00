#pragma once

// The DomainAdapter class: the base that Python code derives its own domain adapters from. It
// holds nothing; every method raises NotImplementedError after converting its arguments, and
// documents the protocol that certification calls (see py_domain_adapter.hpp).

#include <Python.h>

namespace tolsa::py {

struct DomainAdapterValue {};

struct DomainAdapterClass {
    using Value = DomainAdapterValue;
    static constexpr const char* name = "DomainAdapter";
    static PyTypeObject* type();
};

}  // namespace tolsa::py

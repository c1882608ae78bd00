#pragma once

// The SafetyCertifier class: an adapter object and its own copy of a configuration; certify()
// runs one certification per call against the adapter as it stands at that moment.
//
// The one class of the module that holds a Python object, and so the only one that takes part
// in garbage collection (the others hold native values only and stay outside the collector): an
// adapter that keeps its own certifier forms a cycle the collector must be able to free, and
// a chain of certifiers, each the adapter of the next, is freed through the interpreter's
// trashcan instead of one native frame per certifier. A certifier cleared by the collector holds
// None as its adapter.

#include <Python.h>

#include <tuple>

#include "instance.hpp"
#include "records.hpp"
#include "ref.hpp"

namespace tolsa::py {

struct CertifierValue {
    Ref adapter;
    tolsa::CertifierConfig config;

    // For the garbage collector (instance.hpp).
    auto references() noexcept { return std::tie(adapter); }
};

struct SafetyCertifierClass {
    using Value = CertifierValue;
    static constexpr const char* name = "SafetyCertifier";
    static PyTypeObject* type();
};

}  // namespace tolsa::py

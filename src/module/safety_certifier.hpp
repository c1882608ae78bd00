#pragma once

// The SafetyCertifier class: an adapter object and its own copy of a configuration; certify()
// runs one certification per call against the adapter as it stands at that moment.

#include <Python.h>

#include "instance.hpp"
#include "records.hpp"
#include "ref.hpp"

namespace tolsa::py {

struct CertifierValue {
    Ref adapter;
    tolsa::CertifierConfig config;
};

struct SafetyCertifierClass {
    using Value = CertifierValue;
    static constexpr const char* name = "SafetyCertifier";
    static PyTypeObject* type();
};

}  // namespace tolsa::py

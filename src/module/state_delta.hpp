#pragma once

// The StateDelta class: one proposed change of one named state dimension, holding a
// tolsa::StateDelta. Converter<tolsa::StateDelta> copies the value out of an instance and makes
// new instances from a value.

#include <Python.h>

#include "instance.hpp"
#include "records.hpp"

namespace tolsa::py {

struct StateDeltaClass {
    using Value = tolsa::StateDelta;
    static constexpr const char* name = "StateDelta";
    static PyTypeObject* type();
};

template <>
struct Converter<tolsa::StateDelta> : ClassValue<StateDeltaClass> {};

}  // namespace tolsa::py

#pragma once

// The ConstraintChannel class: the base that Python code derives its own constraint channels
// from. It holds nothing; every method raises NotImplementedError after converting its
// arguments, and documents the protocol that certification calls (see py_constraint_channel.hpp).

#include <Python.h>

namespace tolsa::py {

struct ConstraintChannelValue {};

struct ConstraintChannelClass {
    using Value = ConstraintChannelValue;
    static constexpr const char* name = "ConstraintChannel";
    static PyTypeObject* type();
};

}  // namespace tolsa::py

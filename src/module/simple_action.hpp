#pragma once

// The SimpleAction class: a proposed action as Python code describes it (identifiers and state
// deltas, the fields a tolsa::ProposedAction is built from). Converter<SimpleActionValue>
// copies the value out of an instance and makes new instances from a value.

#include <Python.h>

#include <string>
#include <vector>

#include "instance.hpp"
#include "records.hpp"

namespace tolsa::py {

struct SimpleActionValue {
    std::string action_id;
    std::string agent_id;
    std::vector<tolsa::StateDelta> state_deltas;
};

struct SimpleActionClass {
    using Value = SimpleActionValue;
    static constexpr const char* name = "SimpleAction";
    static PyTypeObject* type();
};

template <>
struct Converter<SimpleActionValue> : ClassValue<SimpleActionClass> {};

}  // namespace tolsa::py

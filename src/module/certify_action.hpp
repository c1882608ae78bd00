#pragma once

// The module function certify_action: one certification from loose arguments or a SimpleAction,
// without a SafetyCertifier.

#include <Python.h>

namespace tolsa::py {

extern PyMethodDef certify_action_definition;

}  // namespace tolsa::py

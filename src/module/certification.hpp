#pragma once

// One certification from Python: picks the kernel adapter for the adapter object, runs the
// kernel's pipeline and turns the outcome into a SafetyCertificate or a Python exception.
// Shared by SafetyCertifier.certify and certify_action.

#include <Python.h>

#include "proposed_action.hpp"
#include "records.hpp"
#include "ref.hpp"

namespace tolsa::py {

// A new SafetyCertificate. An AgenticAdapter is certified in place under a shared borrow; any
// other object must answer domain_name() with a str, else TypeError "Adapter must be an
// AgenticAdapter or a DomainAdapter subclass: ...", and is then certified through a
// PyDomainAdapter; a kernel error becomes RuntimeError with its display text.
[[nodiscard]] Ref certify_with(PyObject* adapter, const tolsa::CertifierConfig& config,
                               const tolsa::ProposedAction& action);

// The same for a SimpleAction object. For an AgenticAdapter, whose certification runs no Python
// code, the action's value is read in place; any other adapter gets a copy taken first, so that
// its callbacks may change the action freely.
[[nodiscard]] Ref certify_simple_action(PyObject* adapter, const tolsa::CertifierConfig& config,
                                        PyObject* simple_action);

}  // namespace tolsa::py

/*
 * Creates the tolsa_safety extension module from one static definition that carries no method
 * table.
 */
#include <Python.h>

static PyModuleDef tolsa_safety_module = {
    PyModuleDef_HEAD_INIT, "tolsa_safety", "TOLSA Safety Kernel -- Python bindings", 0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_tolsa_safety() { return PyModule_Create2(&tolsa_safety_module, 1013); }

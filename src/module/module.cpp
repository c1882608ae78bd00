// The module frame: PyInit_tolsa_safety, the only exported symbol.
//
// The module is made once per process by the first interpreter that imports it (single-phase
// initialisation, no per-module state); importing it again, also after it was removed from
// sys.modules, gives the same object, and any other interpreter gets ImportError. The
// initialiser adds the classes and the function in the order of `exports`, which is also the
// order of __all__.

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "agentic_adapter.hpp"
#include "certifier_config.hpp"
#include "certify_action.hpp"
#include "constraint_channel.hpp"
#include "domain_adapter.hpp"
#include "guard.hpp"
#include "internal_fault.hpp"
#include "module_exports.hpp"
#include "once.hpp"
#include "python_error.hpp"
#include "safety_certificate.hpp"
#include "safety_certifier.hpp"
#include "simple_action.hpp"
#include "state_delta.hpp"

namespace tolsa::py {
namespace {

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tolsa_safety",
    .m_doc = "TOLSA Safety Kernel -- Python bindings",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Everything the module offers, in the order of __all__: SafetyCertificate, SafetyCertifier,
// SimpleAction, StateDelta, CertifierConfig, AgenticAdapter, DomainAdapter, ConstraintChannel,
// certify_action.
constexpr Export exports[] = {
    &class_export<SafetyCertificateClass>,
    &class_export<SafetyCertifierClass>,
    &class_export<SimpleActionClass>,
    &class_export<StateDeltaClass>,
    &class_export<CertifierConfigClass>,
    &class_export<AgenticAdapterClass>,
    &class_export<DomainAdapterClass>,
    &class_export<ConstraintChannelClass>,
    &function_export<certify_action_definition>,
};

// The interpreter that imported the module first; -1 until then.
constinit std::atomic<std::int64_t> owning_interpreter{-1};
constinit OnceRef module_cell;

void claim_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) {
        throw_pending();
    }
    std::int64_t owner = -1;
    if (!owning_interpreter.compare_exchange_strong(owner, current) && owner != current) {
        throw_error(PyExc_ImportError,
                    "tolsa_safety does not support sub-interpreters: it is already loaded by "
                    "another interpreter of this process");
    }
}

Ref initialise() {
    claim_interpreter();
    // Made now rather than at the first fault: a fault raised when memory has run out could not
    // make the class any more.
    static_cast<void>(internal_fault_type());
    return Ref::borrow(module_cell.get([] {
        Ref module = checked(PyModule_Create2(&module_definition, 1013));
        for (const Export make : exports) {
            add_export(module.get(), make(module.get()));
        }
        return module;
    }));
}

}  // namespace
}  // namespace tolsa::py

PyMODINIT_FUNC PyInit_tolsa_safety() {
    return tolsa::py::guard_object([] { return tolsa::py::initialise(); });
}

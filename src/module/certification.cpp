#include "certification.hpp"

#include <string>

#include "agentic_adapter.hpp"
#include "calls.hpp"
#include "certify.hpp"
#include "convert.hpp"
#include "kernel_failure.hpp"
#include "py_domain_adapter.hpp"
#include "python_error.hpp"
#include "safety_certificate.hpp"

namespace tolsa::py {
namespace {

// The adapter object's domain_name(), as text; any failure means the object cannot serve as an
// adapter.
std::string python_domain_name(PyObject* adapter) {
    try {
        const Ref name = call_method(adapter, interned<"domain_name">());
        return Converter<std::string>::from_python(name.get());
    } catch (PythonError& error) {
        const Ref exception = error.handle();
        throw_error(PyExc_TypeError,
                    "Adapter must be an AgenticAdapter or a DomainAdapter subclass: " +
                        exception_text(exception.get()));
    }
}

}  // namespace

Ref certify_with(PyObject* adapter, const tolsa::CertifierConfig& config,
                 const tolsa::ProposedAction& action) {
    if (is_agentic_adapter(adapter)) {
        const Shared<AgenticAdapterClass::Value> record(adapter);
        return make_safety_certificate(value_or_raise(tolsa::certify(*record, config, action)));
    }
    // Any object whose domain_name() gives a str is taken as an adapter, derived from
    // DomainAdapter or not; the rest of its protocol is tried as certification reaches it.
    const PyDomainAdapter bridge(python_domain_name(adapter), Ref::borrow(adapter));
    return make_safety_certificate(value_or_raise(tolsa::certify(bridge, config, action)));
}

}  // namespace tolsa::py

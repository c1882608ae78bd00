#include "certification.hpp"

#include <expected>
#include <string>
#include <utility>

#include "agentic_adapter.hpp"
#include "calls.hpp"
#include "certify.hpp"
#include "convert.hpp"
#include "kernel_failure.hpp"
#include "py_domain_adapter.hpp"
#include "python_error.hpp"
#include "safety_certificate.hpp"
#include "simple_action.hpp"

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

// Certifies against the record inside an AgenticAdapter, under a shared borrow that ends with
// the call: converting the result may run a finaliser, which may touch the adapter.
std::expected<tolsa::Certificate, tolsa::KernelError> certify_agentic(
    PyObject* adapter, const tolsa::CertifierConfig& config, const tolsa::Action& action) {
    const Shared<AgenticAdapterClass::Value> record(adapter);
    return tolsa::certify(*record, config, action);
}

// The SafetyCertificate of a kernel result, or its error raised.
Ref certificate_or_raise(std::expected<tolsa::Certificate, tolsa::KernelError>& result) {
    return make_safety_certificate(std::move(value_or_raise(result)));
}

// Any object whose domain_name() gives a str is taken as an adapter, derived from DomainAdapter
// or not; the rest of its protocol is tried as certification reaches it.
Ref certify_through_bridge(PyObject* adapter, const tolsa::CertifierConfig& config,
                           const tolsa::ProposedAction& action) {
    const PyDomainAdapter bridge(python_domain_name(adapter), Ref::borrow(adapter));
    auto result = tolsa::certify(bridge, config, action);
    return certificate_or_raise(result);
}

}  // namespace

Ref certify_simple_action(PyObject* adapter, const tolsa::CertifierConfig& config,
                          PyObject* simple_action) {
    if (is_agentic_adapter(adapter)) {
        // Both borrows end before the result is converted.
        auto result = [&] {
            const Shared<SimpleActionValue> action(simple_action);
            return certify_agentic(adapter, config, SimpleActionView(*action));
        }();
        return certificate_or_raise(result);
    }
    SimpleActionValue action = Converter<SimpleActionValue>::from_python(simple_action);
    const tolsa::ProposedAction proposed(std::move(action.action_id), std::move(action.agent_id),
                                         std::move(action.state_deltas));
    return certify_through_bridge(adapter, config, proposed);
}

Ref certify_with(PyObject* adapter, const tolsa::CertifierConfig& config,
                 const tolsa::ProposedAction& action) {
    if (is_agentic_adapter(adapter)) {
        auto result = certify_agentic(adapter, config, action);
        return certificate_or_raise(result);
    }
    return certify_through_bridge(adapter, config, action);
}

}  // namespace tolsa::py

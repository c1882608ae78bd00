/*
 * Binds an adapter object to a configuration so that Python code can certify many actions with the
 * same pair. The constructor stores both in a CertifierValue; each certify() call reads them and
 * passes them with the action to certify_simple_action, which does the actual work. Nothing here
 * writes to the value after construction, so no result is carried from one call to the next.
 */
#include "safety_certifier.hpp"

#include <string>

#include "certification.hpp"
#include "certifier_config.hpp"
#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "once.hpp"
#include "proposed_action.hpp"
#include "simple_action.hpp"

namespace tolsa::py {
namespace {

// The last number counts the parameters that must be given: adapter is required, config may be
// left out.
constinit Signature<2> new_signature{"SafetyCertifier", "__new__", {"adapter", "config"}, 1};
constinit Signature<1> certify_signature{"SafetyCertifier", "certify", {"action"}, 1};

Ref construct(PyTypeObject* type, const Arguments<2>& args) {
    Ref adapter = args.get<Ref>(0);
    // A missing config and an explicit None both give a default-constructed CertifierConfig.
    const tolsa::CertifierConfig config = args.get_unless_none(1, tolsa::CertifierConfig{});
    return make_instance(type, CertifierValue{.adapter = std::move(adapter), .config = config});
}

// The argument must be a SimpleAction instance. It is passed on as the Python object itself, so
// any copy needed while adapter code runs has to be made further down.
Ref certify(const Shared<CertifierValue>& certifier, const Arguments<1>& args) {
    const auto action = args.get<InstanceOf<SimpleActionClass>>(0);
    // Held for the call, so that nothing the adapter's Python code does meanwhile can free it.
    const Ref adapter = certifier->adapter.copy();
    return certify_simple_action(adapter.get(), certifier->config, action.object);
}

// Registered with a getter only: a certifier keeps the configuration it was constructed with, and
// another configuration needs another certifier.
Ref config(const Shared<CertifierValue>& certifier) {
    return Converter<tolsa::CertifierConfig>::to_python(certifier->config);
}

// The adapter is left out, so printing a certifier runs no adapter code and cannot recurse when
// the adapter refers back to its certifier.
std::string describe(const CertifierValue& certifier) {
    return "SafetyCertifier(config=" + describe_config(certifier.config) + ")";
}

PyGetSetDef attributes[] = {
    property<config>("config", "Get the current configuration."),
    {},
};

// The empty last entry marks the end of the table; new methods go before it.
PyMethodDef methods[] = {
    method<certify_signature, certify>(
        "certify", signed_doc<"certify", "($self, action)",
                              "Certify a proposed action.\n\n"
                              "Args:\n"
                              "    action: A SimpleAction instance describing the proposed action.\n\n"
                              "Returns:\n"
                              "    SafetyCertificate with the certification decision.">),
    {},
};

constinit OnceRef type_cell;

}  // namespace

PyTypeObject* SafetyCertifierClass::type() {
    // The class is built on the first call only; later calls return the same type object, which
    // instance checks depend on.
    return as_type(type_cell.get([] {
        return create_class<CertifierValue>({
            .name = "SafetyCertifier",
            .doc = signed_doc<"SafetyCertifier", "(adapter, config=None)",
                              "A stateful safety certifier that holds a domain adapter and configuration.\n"
                              "\n"
                              "Create once, then call `certify()` repeatedly:\n"
                              "\n"
                              "```python\n"
                              "from tolsa_safety import SafetyCertifier, AgenticAdapter, SimpleAction, StateDelta\n"
                              "\n"
                              "adapter = AgenticAdapter(budget_limit=100.0, rate_limit=50.0)\n"
                              "certifier = SafetyCertifier(adapter)\n"
                              "\n"
                              "action = SimpleAction(\"act-1\", \"agent-1\", [StateDelta(\"budget\", 0.0, 50.0)])\n"
                              "cert = certifier.certify(action)\n"
                              "print(cert.decision)\n"
                              "```">,
            .constructor = &constructor<new_signature, construct>,
            .repr = &repr<describe>,
            .getset = attributes,
            .methods = methods,
        });
    }));
}

}  // namespace tolsa::py

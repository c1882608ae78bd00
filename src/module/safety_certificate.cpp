/*
 * Presents a finished kernel certificate to Python as a read-only object. Certification hands its
 * certificate to make_safety_certificate, which moves the content into a CertificateValue inside a
 * new instance; afterwards the attribute table and to_json only read that value. The class itself
 * is made on demand by type() and kept in type_cell for later calls.
 */
#include "safety_certificate.hpp"

#include <format>
#include <optional>
#include <string>
#include <utility>

#include "certificate_json.hpp"
#include "class_builder.hpp"
#include "decision.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "once.hpp"

namespace tolsa::py {
namespace {

// Texts go in without quotes or escaping: an id of c-1 shows as id=c-1, so the result is for
// reading, not for evaluating.
std::string describe(const CertificateValue& certificate) {
    return std::format("SafetyCertificate(id={}, decision={}, zone={})", certificate.certificate_id,
                       certificate.decision, certificate.zone);
}

// Renders six of the fields. The margins, binding constraint, drift budget and decision time are
// not passed to the renderer and can be read only as attributes.
Ref to_json(const Shared<CertificateValue>& certificate) {
    auto document = render_certificate_json({
        .action_id = certificate->action_id,
        .agent_id = certificate->agent_id,
        .certificate_id = certificate->certificate_id,
        .decision = certificate->decision,
        .deterministic_hash = certificate->deterministic_hash,
        .zone = certificate->zone,
    });
    // A rendering failure arrives as a message rather than an exception, so it is turned into
    // RuntimeError here.
    if (!document) {
        throw_error(PyExc_RuntimeError, document.error());
    }
    return Converter<std::string>::to_python(*document);
}

// The timestamp exactly as the canonical string writes it, so a certificate can be verified.
Ref decided_at(const Shared<CertificateValue>& certificate) {
    return Converter<std::string>::to_python(tolsa::rfc3339(certificate->decided_at));
}

// Fields are exposed without setters, which keeps the snapshot unchangeable from Python.
// decided_at is a computed property because the value holds a UtcTime, rendered at each read. The
// empty last entry ends the table for the interpreter and must stay last.
PyGetSetDef attributes[] = {
    readonly_field<&CertificateValue::certificate_id>("certificate_id"),
    readonly_field<&CertificateValue::action_id>("action_id"),
    readonly_field<&CertificateValue::agent_id>("agent_id"),
    readonly_field<&CertificateValue::decision>("decision"),
    readonly_field<&CertificateValue::zone>("zone"),
    readonly_field<&CertificateValue::margins>("margins"),
    readonly_field<&CertificateValue::binding_constraint>("binding_constraint"),
    readonly_field<&CertificateValue::drift_budget>("drift_budget"),
    readonly_field<&CertificateValue::deterministic_hash>("deterministic_hash"),
    property<decided_at>("decided_at"),
    {},
};

PyMethodDef methods[] = {
    method_noargs<to_json>("to_json", signed_doc<"to_json", "($self)", "">),
    {},
};

constinit OnceRef type_cell;

}  // namespace

PyTypeObject* SafetyCertificateClass::type() {
    return as_type(type_cell.get([] {
        // No constructor is given, unlike for the classes that Python code may create itself.
        return create_class<CertificateValue>({
            .name = "SafetyCertificate",
            .doc = "Python-visible safety certificate.",
            .repr = &repr<describe>,
            .getset = attributes,
            .methods = methods,
        });
    }));
}

// The certificate is discarded after this: its texts and margins move over, each once.
CertificateValue::CertificateValue(tolsa::Certificate&& certificate) noexcept
    : certificate_id(std::move(certificate).certificate_id()),
      action_id(std::move(certificate).action_id()),
      agent_id(std::move(certificate).agent_id()),
      decision(std::move(certificate).decision_text()),
      zone(zone_name(certificate.zone())),
      deterministic_hash(std::move(certificate).deterministic_hash()),
      decided_at(certificate.decided_at()),
      binding_constraint(std::move(certificate).binding_constraint()),
      drift_budget(certificate.drift_budget()),
      margins(std::move(certificate).margins()) {}

Ref make_safety_certificate(tolsa::Certificate&& certificate) {
    // Afterwards the caller's certificate has lost its texts and margins and must not be read for
    // them.
    return emplace_instance<CertificateValue>(SafetyCertificateClass::type(), std::move(certificate));
}

}  // namespace tolsa::py

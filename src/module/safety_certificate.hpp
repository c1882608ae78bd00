#pragma once

// The SafetyCertificate class: an immutable snapshot of a sealed kernel certificate, made only by
// certification. The decision and zone are kept as their texts, the decision time as it was read
// (rendered when asked for); the domain context is not carried over.

#include <Python.h>

#include <optional>
#include <string>

#include "certificate.hpp"
#include "instance.hpp"
#include "records.hpp"
#include "utc_time.hpp"

namespace tolsa::py {

struct CertificateValue {
    // Takes over the certificate's content. A zone name fits a string's own buffer, so nothing
    // here allocates.
    explicit CertificateValue(tolsa::Certificate&& certificate) noexcept;

    std::string certificate_id;
    std::string action_id;
    std::string agent_id;
    std::string decision;
    std::string zone;
    std::string deterministic_hash;
    tolsa::UtcTime decided_at;
    std::optional<std::string> binding_constraint;
    std::optional<double> drift_budget;
    tolsa::Margins margins;
};

struct SafetyCertificateClass {
    using Value = CertificateValue;
    static constexpr const char* name = "SafetyCertificate";
    static PyTypeObject* type();
};

// A new SafetyCertificate holding the certificate's content, moved out of it.
[[nodiscard]] Ref make_safety_certificate(tolsa::Certificate&& certificate);

}  // namespace tolsa::py

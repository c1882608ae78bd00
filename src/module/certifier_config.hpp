#pragma once

// The CertifierConfig class: the four thresholds of certification, holding a
// tolsa::CertifierConfig. Converter<tolsa::CertifierConfig> copies the value out of an instance
// and makes new instances from a value.

#include <Python.h>

#include "instance.hpp"
#include "records.hpp"

namespace tolsa::py {

struct CertifierConfigClass {
    using Value = tolsa::CertifierConfig;
    static constexpr const char* name = "CertifierConfig";
    static PyTypeObject* type();
};

template <>
struct Converter<tolsa::CertifierConfig> : ClassValue<CertifierConfigClass> {};

// The repr of a configuration, also part of SafetyCertifier's repr.
[[nodiscard]] std::string describe_config(const tolsa::CertifierConfig& config);

}  // namespace tolsa::py

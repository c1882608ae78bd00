#pragma once

#include <expected>

#include "certificate.hpp"
#include "contracts.hpp"
#include "kernel_error.hpp"
#include "records.hpp"

namespace tolsa {

// Certifies one proposed action against an adapter: the sealed certificate, or the KernelError
// that the adapter or one of its channels reported.
[[nodiscard]] std::expected<Certificate, KernelError> certify(const DomainAdapter& adapter,
                                                             const CertifierConfig& config,
                                                             const Action& action);

}  // namespace tolsa

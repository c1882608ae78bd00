#pragma once

// PyDomainAdapter: the kernel's DomainAdapter contract answered by a Python object that has the
// adapter methods (a DomainAdapter subclass, or any object alike). Made for one certification;
// every operation that calls Python holds the interpreter lock, taking it if need be.
//
// What each operation does with the Python object:
// - constraint_channels(): calls constraint_channels(), which must give a sequence (not a str),
//   and bridges every item in order (py_constraint_channel.hpp). A list that cannot be read
//   fails as AdapterError, an item that cannot be bridged as ChannelEvaluationFailed: leaving
//   either out would make the action look safer than it is.
// - map_action_to_state(action): calls map_action_to_state with a new SimpleAction copied from
//   the action; the result must be a sequence of numbers (not a str). Failure: AdapterError.
// - current_state(): no Python call; always AdapterError, so the pipeline compares against zeros.
// - detect_regime_change(current, proposed): calls it with two new lists of floats; only True
//   or a true NumPy boolean counts as a change, any other answer as no change. A call that
//   fails, or an answer whose type or truth cannot be read, fails as AdapterError: a regime
//   change escalates whatever the margins say, so an unknown answer must not read as "no".
// - domain_context(margins): {"channel_margins": {name: margin, ...}, "domain": name}, with null
//   for a margin that is not finite.
// An InternalFault raised in Python code is never converted, nor is any other exception that is
// not an Exception (KeyboardInterrupt, SystemExit): it propagates.

#include <Python.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "contracts.hpp"
#include "kernel_error.hpp"
#include "records.hpp"
#include "ref.hpp"

namespace tolsa::py {

class PyDomainAdapter final : public tolsa::DomainAdapter {
public:
    // `domain_name` is what the object's domain_name() gave.
    PyDomainAdapter(std::string domain_name, Ref adapter) noexcept;
    PyDomainAdapter(const PyDomainAdapter&) = delete;
    PyDomainAdapter& operator=(const PyDomainAdapter&) = delete;
    ~PyDomainAdapter() override;

    [[nodiscard]] std::string_view domain_name() const override { return domain_name_; }
    [[nodiscard]] std::expected<tolsa::ChannelList, tolsa::KernelError> constraint_channels()
        const override;
    [[nodiscard]] std::expected<tolsa::StateVector, tolsa::KernelError> map_action_to_state(
        const tolsa::Action& action) const override;
    [[nodiscard]] std::expected<tolsa::StateVector, tolsa::KernelError> current_state()
        const override;
    [[nodiscard]] std::expected<bool, tolsa::KernelError> detect_regime_change(
        std::span<const double> current, std::span<const double> proposed) const override;
    [[nodiscard]] tolsa::DomainContext domain_context(const tolsa::Margins& margins) const override;

private:
    std::string domain_name_;
    Ref adapter_;
};

}  // namespace tolsa::py

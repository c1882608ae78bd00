#pragma once

// PyConstraintChannel: the kernel's ConstraintChannel contract answered by a Python object that
// has the methods name(), dimension_names() and evaluate(state) (a ConstraintChannel subclass or
// any object alike). The name and the dimension names are read once, when the bridge is made;
// evaluate(state) calls Python every time with a new list of floats.
//
// A Python exception becomes a KernelError of kind ChannelEvaluationFailed whose detail is the
// exception's text; an InternalFault, or another exception that is not an Exception
// (KeyboardInterrupt, SystemExit), is never turned into one: it propagates.

#include <Python.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts.hpp"
#include "kernel_error.hpp"
#include "ref.hpp"

namespace tolsa::py {

class PyConstraintChannel final : public tolsa::ConstraintChannel {
public:
    // Bridges `channel`: calls its name() and then, only if that gave a str, its
    // dimension_names(), which must give a sequence of str (not a str). A failure of either is
    // a channel that cannot be read, reported as ChannelEvaluationFailed.
    [[nodiscard]] static std::expected<std::unique_ptr<PyConstraintChannel>, tolsa::KernelError>
    bridge(Ref channel);

    PyConstraintChannel(std::string name, std::vector<std::string> dimension_names,
                        Ref channel) noexcept;
    PyConstraintChannel(const PyConstraintChannel&) = delete;
    PyConstraintChannel& operator=(const PyConstraintChannel&) = delete;
    ~PyConstraintChannel() override;

    [[nodiscard]] std::string_view name() const override { return name_; }
    [[nodiscard]] std::expected<double, tolsa::KernelError> evaluate(
        std::span<const double> state) const override;
    [[nodiscard]] std::vector<std::string> dimension_names() const override {
        return dimension_names_;
    }

private:
    std::string name_;
    std::vector<std::string> dimension_names_;
    Ref channel_;
};

}  // namespace tolsa::py

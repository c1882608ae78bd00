/*
 * Lets the kernel use a constraint channel written in Python. bridge() reads the two descriptions
 * and passes them, with the reference, to a new object, whose accessors then answer without
 * Python; evaluate() is the one operation that goes back to it. Code here that touches the Python
 * object takes the interpreter lock first.
 */
#include "py_constraint_channel.hpp"

#include <utility>

#include "calls.hpp"
#include "convert.hpp"
#include "interpreter_lock.hpp"
#include "kernel_failure.hpp"
#include "python_error.hpp"

namespace tolsa::py {

using tolsa::KernelErrorKind;

std::expected<std::unique_ptr<PyConstraintChannel>, tolsa::KernelError> PyConstraintChannel::bridge(
    Ref channel) {
    InterpreterLock lock;
    try {
        const Ref name_object = call_method(channel.get(), interned<"name">());
        std::string name = Converter<std::string>::from_python(name_object.get());
        const Ref dimensions_object = call_method(channel.get(), interned<"dimension_names">());
        auto dimensions = Converter<std::vector<std::string>>::from_python(dimensions_object.get());
        // The reference is moved last, once both calls have used it.
        return std::make_unique<PyConstraintChannel>(std::move(name), std::move(dimensions),
                                                     std::move(channel));
    } catch (PythonError& error) {
        return std::unexpected(kernel_error_from(KernelErrorKind::ChannelEvaluationFailed, error));
    }
}

PyConstraintChannel::PyConstraintChannel(std::string name, std::vector<std::string> dimension_names,
                                         Ref channel) noexcept
    : name_(std::move(name)), dimension_names_(std::move(dimension_names)), channel_(std::move(channel)) {}

PyConstraintChannel::~PyConstraintChannel() {
    InterpreterLock lock;
    // Released by hand because members are destroyed after this body ends, when the lock is
    // already gone.
    channel_.reset();
}

std::expected<double, tolsa::KernelError> PyConstraintChannel::evaluate(
    std::span<const double> state) const {
    InterpreterLock lock;
    // Made outside the try block, so an exception thrown while building the list propagates
    // instead of being reported as ChannelEvaluationFailed.
    const Ref state_list = list_to_python(state);
    try {
        const Ref margin = call_method(channel_.get(), interned<"evaluate">(), state_list.get());
        // Returned unclamped: bringing margins into [0, 1] is the pipeline's job.
        return Converter<double>::from_python(margin.get());
    } catch (PythonError& error) {
        return std::unexpected(kernel_error_from(KernelErrorKind::ChannelEvaluationFailed, error));
    }
}

}  // namespace tolsa::py

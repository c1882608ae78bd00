#include "py_domain_adapter.hpp"

#include <array>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "convert.hpp"
#include "interpreter_lock.hpp"
#include "kernel_failure.hpp"
#include "py_constraint_channel.hpp"
#include "python_error.hpp"
#include "simple_action.hpp"

namespace tolsa::py {
namespace {

using tolsa::KernelErrorKind;

// NumPy's boolean scalar ("numpy.bool", formerly "numpy.bool_"), recognised by name so that
// NumPy is neither imported nor required. Throws PythonError when the names cannot be read.
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    const Ref module = checked(PyType_GetModuleName(type));
    const Ref name = checked(PyType_GetName(type));
    return PyUnicode_Check(module.get()) && PyUnicode_EqualToUTF8(module.get(), "numpy") == 1 &&
           PyUnicode_Check(name.get()) &&
           (PyUnicode_EqualToUTF8(name.get(), "bool") == 1 ||
            PyUnicode_EqualToUTF8(name.get(), "bool_") == 1);
}

// Only an unmistakable yes is a regime change: True, or a NumPy boolean that is true. An answer
// that cannot be read throws PythonError: it is no answer at all.
bool counts_as_regime_change(PyObject* answer) {
    if (answer == Py_True) {
        return true;
    }
    if (answer == Py_False || PyBool_Check(answer) || !is_numpy_bool(answer)) {
        return false;
    }
    const int truth = PyObject_IsTrue(answer);
    if (truth < 0) {
        throw_pending();
    }
    return truth == 1;
}

// The context object: the margins by channel and the domain's name.
nlohmann::json context_value(const tolsa::ContextInputs& inputs, const tolsa::Margins& margins) {
    return nlohmann::json{{"channel_margins", tolsa::context_margins(margins)}, {"domain", inputs.text}};
}

}  // namespace

PyDomainAdapter::PyDomainAdapter(std::string domain_name, Ref adapter) noexcept
    : domain_name_(std::move(domain_name)), adapter_(std::move(adapter)) {}

PyDomainAdapter::~PyDomainAdapter() {
    InterpreterLock lock;
    adapter_.reset();
}

std::expected<tolsa::ChannelList, tolsa::KernelError> PyDomainAdapter::constraint_channels() const {
    InterpreterLock lock;
    std::vector<Ref> items;
    try {
        const Ref listed = call_method(adapter_.get(), interned<"constraint_channels">());
        items = Converter<std::vector<Ref>>::from_python(listed.get());
    } catch (PythonError& error) {
        return std::unexpected(kernel_error_from(KernelErrorKind::AdapterError, error));
    }
    tolsa::ChannelList channels;
    channels.reserve(items.size());
    for (Ref& item : items) {
        auto channel = PyConstraintChannel::bridge(std::move(item));
        if (!channel) {
            return std::unexpected(std::move(channel.error()));
        }
        channels.push_back(std::move(*channel));
    }
    return channels;
}

std::expected<tolsa::StateVector, tolsa::KernelError> PyDomainAdapter::map_action_to_state(
    const tolsa::Action& action) const {
    InterpreterLock lock;
    const auto deltas = action.state_deltas();
    const Ref simple_action = Converter<SimpleActionValue>::to_python({
        .action_id = std::string(action.action_id()),
        .agent_id = std::string(action.agent_id()),
        .state_deltas = std::vector<tolsa::StateDelta>(deltas.begin(), deltas.end()),
    });
    try {
        const Ref state = call_method(adapter_.get(), interned<"map_action_to_state">(),
                                      simple_action.get());
        return Converter<tolsa::StateVector>::from_python(state.get());
    } catch (PythonError& error) {
        return std::unexpected(kernel_error_from(KernelErrorKind::AdapterError, error));
    }
}

std::expected<tolsa::StateVector, tolsa::KernelError> PyDomainAdapter::current_state() const {
    return std::unexpected(
        tolsa::KernelError{KernelErrorKind::AdapterError, "current_state not implemented"});
}

std::expected<bool, tolsa::KernelError> PyDomainAdapter::detect_regime_change(
    std::span<const double> current, std::span<const double> proposed) const {
    InterpreterLock lock;
    const Ref current_list = list_to_python(current);
    const Ref proposed_list = list_to_python(proposed);
    try {
        const Ref answer = call_method(adapter_.get(), interned<"detect_regime_change">(),
                                       current_list.get(), proposed_list.get());
        return counts_as_regime_change(answer.get());
    } catch (PythonError& error) {
        return std::unexpected(kernel_error_from(KernelErrorKind::AdapterError, error));
    }
}

// Deferred: Python never reads a certificate's context, so it is built only for a C++ reader.
tolsa::DomainContext PyDomainAdapter::domain_context(const tolsa::Margins& /*margins*/) const {
    return tolsa::DomainContext::deferred(&context_value, std::array<double, 0>{}, domain_name_);
}

}  // namespace tolsa::py

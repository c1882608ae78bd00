/*
 * Wraps a kernel AgenticDomainAdapter in a Python class, so that a script can set its two limits,
 * feed it spending and actions, and read back the share of budget used. Calls arrive through the
 * method table, whose entries pair each function here with its signature and docstring; the
 * function then forwards to the kernel object through a borrow. The record lives inside the
 * instance, so what one call records is there for the next.
 */
#include "agentic_adapter.hpp"

#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "once.hpp"

namespace tolsa::py {
namespace {

using tolsa::agentic::AgenticDomainAdapter;

// The last number counts the required arguments: with 0, AgenticAdapter() is valid, while the 1
// below makes `amount` mandatory.
constinit Signature<2> new_signature{"AgenticAdapter", "__new__", {"budget_limit", "rate_limit"}, 0};
constinit Signature<1> record_spend_signature{"AgenticAdapter", "record_spend", {"amount"}, 1};

// These fallbacks are repeated by hand in the class's text signature, so change both together.
// AgenticAdapter(rate_limit=5.0) gives a budget limit of 100.0 and a rate limit of 5.0.
Ref construct(PyTypeObject* type, const Arguments<2>& args) {
    const double budget_limit = args.get_or(0, 100.0);
    const double rate_limit = args.get_or(1, 50.0);
    return make_instance(type, AgenticDomainAdapter(budget_limit, rate_limit));
}

Ref record_spend(const Exclusive<AgenticDomainAdapter>& adapter, const Arguments<1>& args) {
    adapter->record_spend(args.get<double>(0));
    return Ref::borrow(Py_None);
}

Ref record_action(const Exclusive<AgenticDomainAdapter>& adapter) {
    adapter->record_action();
    return Ref::borrow(Py_None);
}

Ref reset_rate_window(const Exclusive<AgenticDomainAdapter>& adapter) {
    adapter->reset_rate_window();
    return Ref::borrow(Py_None);
}

// Only reads the record, so a shared borrow is enough; the three functions above change it and
// take an exclusive one.
Ref budget_utilization(const Shared<AgenticDomainAdapter>& adapter) {
    return Converter<double>::to_python(adapter->budget_utilization());
}

PyMethodDef methods[] = {
    method<record_spend_signature, record_spend>(
        "record_spend",
        signed_doc<"record_spend", "($self, amount)", "Record spending against the budget.">),
    method_noargs<record_action>(
        "record_action",
        signed_doc<"record_action", "($self)", "Record an action against the rate limit.">),
    method_noargs<reset_rate_window>(
        "reset_rate_window",
        signed_doc<"reset_rate_window", "($self)", "Reset the rate window counter.">),
    method_noargs<budget_utilization>(
        "budget_utilization",
        signed_doc<"budget_utilization", "($self)", "Get current budget utilization (0.0 to 1.0).">),
    {},
};

constinit OnceRef type_cell;

}  // namespace

// The first call builds the class and later calls return the same object, which is_agentic_adapter
// relies on when it compares types by identity.
PyTypeObject* AgenticAdapterClass::type() {
    return as_type(type_cell.get([] {
        return create_class<AgenticDomainAdapter>({
            .name = "AgenticAdapter",
            .doc = signed_doc<"AgenticAdapter", "(budget_limit=100.0, rate_limit=50.0)",
                              "Python-visible agentic adapter.\n\n"
                              "A convenience wrapper around the built-in agentic domain adapter,\n"
                              "pre-configured with budget and rate constraint channels.">,
            .constructor = &constructor<new_signature, construct>,
            .methods = methods,
        });
    }));
}

}  // namespace tolsa::py

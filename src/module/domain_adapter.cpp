/*
 * Defines the Python base class for custom domain adapters, with four protocol methods that raise
 * NotImplementedError until a subclass overrides them. Arguments are checked against each
 * signature and converted before the refusal, so a malformed call fails with an argument error
 * first. Instances hold no data of their own, which leaves all state to the subclass. The method
 * table links the functions to Python, and the type object is created on first request and then
 * reused.
 */
#include "domain_adapter.hpp"

#include <vector>

#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "once.hpp"

namespace tolsa::py {
namespace {

using State = std::vector<double>;

// The constructor slot is inherited by subclasses, so a subclass called with arguments gets
// this refusal too, naming DomainAdapter.
constinit Signature<0> new_signature{"DomainAdapter", "__new__", {}, 0};
// One argument is required, under the name `_action`; the regime check below requires two, so
// neither method can be called with fewer.
constinit Signature<1> map_signature{"DomainAdapter", "map_action_to_state", {"_action"}, 1};
constinit Signature<2> regime_signature{
    "DomainAdapter", "detect_regime_change", {"_current", "_proposed"}, 2};

// Building the instance from the passed `type` lets this one constructor serve subclasses too:
// MyAdapter() comes out as a MyAdapter.
Ref construct(PyTypeObject* type, const Arguments<0>&) {
    return make_instance(type, DomainAdapterValue{});
}

// A subclass that forgets domain_name() ends up here. Certification asks for the name before
// anything else and turns this error into a TypeError about the adapter, adding the original
// error's text.
Ref domain_name(const Shared<DomainAdapterValue>&) {
    throw_error(PyExc_NotImplementedError, "Subclasses must implement domain_name()");
}

Ref constraint_channels(const Shared<DomainAdapterValue>&) {
    throw_error(PyExc_NotImplementedError, "Subclasses must implement constraint_channels()");
}

// The action is taken as a bare object reference with no check of its type, so a call with one
// argument of whatever kind reaches the NotImplementedError.
Ref map_action_to_state(const Shared<DomainAdapterValue>&, const Arguments<1>& args) {
    const Ref action = args.get<Ref>(0);
    throw_error(PyExc_NotImplementedError, "Subclasses must implement map_action_to_state(action)");
}

// Both vectors are converted, `_current` before `_proposed`, so if both are bad the error is about
// the first.
Ref detect_regime_change(const Shared<DomainAdapterValue>&, const Arguments<2>& args) {
    const State current = args.get<State>(0);
    const State proposed = args.get<State>(1);
    throw_error(PyExc_NotImplementedError,
                "Subclasses must implement detect_regime_change(current, proposed)");
}

// Python finds the methods through this table up to the empty last entry, so a new protocol method
// needs a function above and an entry before that end mark.
PyMethodDef methods[] = {
    method_noargs<domain_name>(
        "domain_name",
        signed_doc<"domain_name", "($self)",
                   "Name of the domain (e.g., \"finance\", \"agentic\", \"robotics\").">),
    method_noargs<constraint_channels>(
        "constraint_channels", signed_doc<"constraint_channels", "($self)",
                                          "Provide the constraint channels for this domain.">),
    method<map_signature, map_action_to_state>(
        "map_action_to_state",
        signed_doc<"map_action_to_state", "($self, _action)",
                   "Map a proposed action's state deltas into a state vector.">),
    method<regime_signature, detect_regime_change>(
        "detect_regime_change",
        signed_doc<"detect_regime_change", "($self, _current, _proposed)",
                   "Detect whether the proposed state change represents a regime change.">),
    {},
};

// Starts out empty and is filled by the first call of type(), so loading the library creates no
// Python object here.
constinit OnceRef type_cell;

}  // namespace

// Every caller gets the same type object, so subclasses made at different times share one base and
// isinstance checks agree.
PyTypeObject* DomainAdapterClass::type() {
    return as_type(type_cell.get([] {
        return create_class<DomainAdapterValue>({
            .name = "DomainAdapter",
            .doc = signed_doc<"DomainAdapter", "()",
                              "Base class for domain adapters.\n"
                              "\n"
                              "Subclass this to create custom domain adapters that plug domain-specific\n"
                              "logic into the safety certification kernel:\n"
                              "\n"
                              "```python\n"
                              "class MyAdapter(DomainAdapter):\n"
                              "    def domain_name(self) -> str:\n"
                              "        return \"my_domain\"\n"
                              "    def constraint_channels(self) -> list[ConstraintChannel]:\n"
                              "        return [MyChannel()]\n"
                              "    def map_action_to_state(self, action) -> list[float]:\n"
                              "        return [1.0]\n"
                              "    def detect_regime_change(self, current, proposed) -> bool:\n"
                              "        return False\n"
                              "```">,
            .subclassable = true,
            .constructor = &constructor<new_signature, construct>,
            .methods = methods,
        });
    }));
}

}  // namespace tolsa::py

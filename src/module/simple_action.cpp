/*
 * Defines the Python class with which callers describe a proposed action. Constructor arguments
 * are converted to native strings and deltas and stored in a SimpleActionValue, which the
 * attributes read and replace. Since the fields stay writable, code that needs a stable action
 * must copy the value before Python runs again.
 */
#include "simple_action.hpp"

#include <format>

#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "once.hpp"
#include "state_delta.hpp"

namespace tolsa::py {
namespace {

using Deltas = std::vector<tolsa::StateDelta>;

constinit Signature<3> new_signature{
    "SimpleAction", "__new__", {"action_id", "agent_id", "state_deltas"}, 2};

Ref construct(PyTypeObject* type, const Arguments<3>& args) {
    // The initialisers run in order, so with several bad arguments the first one is reported.
    // Omitted or None state_deltas become an empty list.
    return make_instance(type, SimpleActionValue{
                                   .action_id = args.get<std::string>(0),
                                   .agent_id = args.get<std::string>(1),
                                   .state_deltas = args.get_unless_none(2, Deltas{}),
                               });
}

// Shows the number of deltas, not their content: an action act-1 of agent-1 with one delta gives
// SimpleAction(action_id=act-1, agent_id=agent-1, deltas=1).
std::string describe(const SimpleActionValue& action) {
    return std::format("SimpleAction(action_id={}, agent_id={}, deltas={})", action.action_id,
                       action.agent_id, action.state_deltas.size());
}

PyGetSetDef attributes[] = {
    field<&SimpleActionValue::action_id>("action_id"),
    field<&SimpleActionValue::agent_id>("agent_id"),
    // The setter's own doc ("Set the state deltas for this action.") is shadowed by the getter's.
    field<&SimpleActionValue::state_deltas>("state_deltas", "Get the state deltas for this action.",
                                            "deltas"),
    {},
};

constinit OnceRef type_cell;

}  // namespace

PyTypeObject* SimpleActionClass::type() {
    return as_type(type_cell.get([] {
        return create_class<SimpleActionValue>({
            .name = "SimpleAction",
            .doc = signed_doc<"SimpleAction", "(action_id, agent_id, state_deltas=None)",
                              "A simple proposed action for safety certification.">,
            .constructor = &constructor<new_signature, construct>,
            .repr = &repr<describe>,
            .getset = attributes,
        });
    }));
}

}  // namespace tolsa::py

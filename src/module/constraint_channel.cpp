/*
 * Defines an abstract-style Python base class for constraint channels: it can be instantiated and
 * subclassed, but its three protocol methods only raise NotImplementedError. A subclass overrides
 * them, and ordinary attribute lookup then finds the override first; a method left out falls back
 * to the one here, whose message names what is missing. The table at the end ties the functions to
 * their docstrings, and the type is built once on demand.
 */
#include "constraint_channel.hpp"

#include <vector>

#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "once.hpp"

namespace tolsa::py {
namespace {

using State = std::vector<double>;

// Inherited by subclasses, which therefore take no constructor arguments either.
constinit Signature<0> new_signature{"ConstraintChannel", "__new__", {}, 0};
// The name is part of the Python interface: the base method knows its argument as `_state`, while
// the class docstring's example override calls it `state`.
constinit Signature<1> evaluate_signature{"ConstraintChannel", "evaluate", {"_state"}, 1};

// `type` is the class actually being called, so MyChannel() yields a MyChannel instance and not a
// plain ConstraintChannel.
Ref construct(PyTypeObject* type, const Arguments<0>&) {
    return make_instance(type, ConstraintChannelValue{});
}

// throw_error leaves by a C++ exception, which is why this function and the two below have no
// return statement.
Ref name(const Shared<ConstraintChannelValue>&) {
    throw_error(PyExc_NotImplementedError, "Subclasses must implement name()");
}

// The state is converted first and then dropped, so an argument that is not a sequence of numbers
// raises its conversion error instead of NotImplementedError.
Ref evaluate(const Shared<ConstraintChannelValue>&, const Arguments<1>& args) {
    const State state = args.get<State>(0);
    throw_error(PyExc_NotImplementedError, "Subclasses must implement evaluate(state)");
}

Ref dimension_names(const Shared<ConstraintChannelValue>&) {
    throw_error(PyExc_NotImplementedError, "Subclasses must implement dimension_names()");
}

PyMethodDef methods[] = {
    method_noargs<name>("name", signed_doc<"name", "($self)",
                                           "Human-readable name of this constraint channel.">),
    method<evaluate_signature, evaluate>(
        "evaluate", signed_doc<"evaluate", "($self, _state)",
                               "Evaluate this constraint against the state vector.\n"
                               "Must return a margin in [0, 1].">),
    method_noargs<dimension_names>(
        "dimension_names", signed_doc<"dimension_names", "($self)",
                                      "Names of state dimensions this channel operates on.">),
    {},
};

constinit OnceRef type_cell;

}  // namespace

// The class must be marked subclassable, since overriding its methods is its whole use; without
// that flag Python code could not derive from it.
PyTypeObject* ConstraintChannelClass::type() {
    return as_type(type_cell.get([] {
        return create_class<ConstraintChannelValue>({
            .name = "ConstraintChannel",
            .doc = signed_doc<"ConstraintChannel", "()",
                              "Base class for constraint channels.\n"
                              "\n"
                              "Subclass this to create custom constraint channels:\n"
                              "\n"
                              "```python\n"
                              "class MyChannel(ConstraintChannel):\n"
                              "    def name(self) -> str:\n"
                              "        return \"my_channel\"\n"
                              "    def evaluate(self, state: list[float]) -> float:\n"
                              "        return 0.8  # margin in [0, 1]\n"
                              "    def dimension_names(self) -> list[str]:\n"
                              "        return [\"dim1\"]\n"
                              "```">,
            .subclassable = true,
            .constructor = &constructor<new_signature, construct>,
            .methods = methods,
        });
    }));
}

}  // namespace tolsa::py

/*
 * Exposes the kernel's own StateDelta record to Python, with no separate value struct in between.
 * The constructor fills the record from its arguments, and the attributes read and write its three
 * fields directly. A field added to the record therefore reaches Python only when the signature,
 * constructor, repr and table here are extended too.
 */
#include "state_delta.hpp"

#include <format>
#include <string>

#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "number_format.hpp"
#include "once.hpp"

namespace tolsa::py {
namespace {

using tolsa::StateDelta;

// Only dimension is required; StateDelta("budget") gives from_value and to_value 0.0.
constinit Signature<3> new_signature{
    "StateDelta", "__new__", {"dimension", "from_value", "to_value"}, 1};

Ref construct(PyTypeObject* type, const Arguments<3>& args) {
    return make_instance(type, StateDelta{
                                   .dimension = args.get<std::string>(0),
                                   .from_value = args.get_or(1, 0.0),
                                   .to_value = args.get_or(2, 0.0),
                               });
}

// The numbers are formatted separately because std::format's default may switch to an exponent, as
// in 1e+20.
std::string describe(const StateDelta& delta) {
    return std::format("StateDelta(dimension={}, from_value={}, to_value={})", delta.dimension,
                       format_shortest_plain(delta.from_value),
                       format_shortest_plain(delta.to_value));
}

PyGetSetDef attributes[] = {
    field<&StateDelta::dimension>("dimension"),
    field<&StateDelta::from_value>("from_value"),
    field<&StateDelta::to_value>("to_value"),
    {},
};

constinit OnceRef type_cell;

}  // namespace

// Creates the class on first use and returns that same type from then on.
PyTypeObject* StateDeltaClass::type() {
    return as_type(type_cell.get([] {
        return create_class<StateDelta>({
            .name = "StateDelta",
            .doc = signed_doc<"StateDelta", "(dimension, from_value=0.0, to_value=0.0)",
                              "A single dimension of state change proposed by an action.">,
            .constructor = &constructor<new_signature, construct>,
            .repr = &repr<describe>,
            .getset = attributes,
        });
    }));
}

}  // namespace tolsa::py

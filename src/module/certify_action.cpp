/*
 * Implements the one-call route to a certificate: Python arguments become a ProposedAction and a
 * CertifierConfig, which go to certify_with together with the adapter. The action comes either
 * from a SimpleAction or from loose ids and a dict of target values, and the configuration either
 * from a config object or from loose thresholds. A dedicated converter turns the dict into a
 * sorted list of deltas without repeated dimensions, so the insertion order of distinct keys does
 * not affect what is certified.
 */
#include "certify_action.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certification.hpp"
#include "certifier_config.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "proposed_action.hpp"
#include "records.hpp"
#include "simple_action.hpp"
#include "stable_sort.hpp"

namespace tolsa::py {
namespace {

// A loose dict gives only target values, so each delta needs an assumed start: {"x": 1.5} becomes
// a change of x from 1.0 to 1.5. Other starting values need a SimpleAction.
constexpr double loose_delta_from_value = 1.0;
// The function has no argument for this threshold, so a caller who wants another value has to pass
// a config.
constexpr double loose_warning_margin_threshold = 0.5;

// The deltas of a dict of target values by dimension, each from 1.0, in the byte order of the
// dimensions' UTF-8 (std::string compares bytes as unsigned).
struct LooseDeltas {
    // A type of its own, so that the Converter specialisation below applies to this argument alone
    // and not to every vector of StateDelta.
    std::vector<tolsa::StateDelta> deltas;
};

}  // namespace

template <>
struct Converter<LooseDeltas> {
    static LooseDeltas from_python(PyObject* object) {
        LooseDeltas loose;
        // Text keys and exact float or int values convert without running Python code.
        const auto plain = [](PyObject* key, PyObject* value) {
            // The number checks are exact because a subclass, or another kind of object, may bring
            // conversion methods written in Python, and those could change the dict while it is
            // being walked.
            return PyUnicode_Check(key) && (PyFloat_CheckExact(value) || PyLong_CheckExact(value));
        };
        // PyDict_GET_SIZE requires a real dict, so the size is read only after this check; any
        // other object goes to walk_dict without a reservation.
        if (PyDict_Check(object)) {
            loose.deltas.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object)));
        }
        // The key is converted before its value, so if both are bad the key's error is the one
        // raised.
        detail::walk_dict(object, plain, [&](PyObject* key, PyObject* value) {
            std::string dimension = Converter<std::string>::from_python(key);
            loose.deltas.push_back(
                {std::move(dimension), loose_delta_from_value, Converter<double>::from_python(value)});
        });
        // The sort brings equal dimensions together, and its stability keeps them in the dict's
        // order, which the next step needs to pick the later one. Entries b=2, a=3, a=4 become
        // a=3, a=4, b=2, and then a=4, b=2.
        sort_stably(loose.deltas, [](const tolsa::StateDelta& a, const tolsa::StateDelta& b) {
            return a.dimension < b.dimension;
        });
        // Keys of a str subclass with an equality of its own can repeat a text: the later
        // entry wins, as in a map filled in the dict's order.
        keep_last_of_runs(loose.deltas, [](const tolsa::StateDelta& a, const tolsa::StateDelta& b) {
            return a.dimension == b.dimension;
        });
        return loose;
    }
};

namespace {

// There is no class name because this is a module function; of the nine arguments only `adapter`
// is required.
constinit Signature<9> signature{
    nullptr,
    "certify_action",
    {"adapter", "action_id", "agent_id", "deltas", "action", "config", "safe_threshold",
     "caution_threshold", "block_threshold"},
    1};

Ref certify_action(PyObject*, const Arguments<9>& args) {
    // Every argument is converted, in order, before anything is certified; the loose fields
    // and thresholds are checked even when `action` or `config` makes them unused.
    const Ref adapter = args.get<Ref>(0);
    // For the ids and deltas an explicit None counts as left out: the ids become "unnamed" and the
    // deltas an empty list.
    std::string action_id = args.get_unless_none<std::string>(1, "unnamed");
    std::string agent_id = args.get_unless_none<std::string>(2, "unnamed");
    LooseDeltas loose = args.get_unless_none<LooseDeltas>(3, {});
    std::optional<SimpleActionValue> action = args.get_or<std::optional<SimpleActionValue>>(4, {});
    const auto config = args.get_or<std::optional<tolsa::CertifierConfig>>(5, {});
    const tolsa::CertifierConfig loose_config{
        .safe_threshold = args.get_or(6, 0.6),
        .caution_threshold = args.get_or(7, 0.3),
        .block_threshold = args.get_or(8, 0.1),
        .warning_margin_threshold = loose_warning_margin_threshold,
    };

    // A given action replaces the loose fields as a whole, with nothing merged: with both `action`
    // and `deltas`, only the action's own deltas are certified. Moving is fine here because the
    // strings and vectors are locals that are not used again.
    const tolsa::ProposedAction proposed =
        action ? tolsa::ProposedAction(std::move(action->action_id), std::move(action->agent_id),
                                       std::move(action->state_deltas))
               : tolsa::ProposedAction(std::move(action_id), std::move(agent_id),
                                       std::move(loose.deltas));
    // The config also wins as a whole: with a config and safe_threshold=0.9, the 0.9 is converted
    // but has no effect.
    return certify_with(adapter.get(), config.value_or(loose_config), proposed);
}

}  // namespace

// The None defaults in this text stand for the fallbacks applied in certify_action, and the
// threshold numbers repeat its literals, so keep the two in step.
PyMethodDef certify_action_definition = function<signature, certify_action>(
    "certify_action",
    signed_doc<"certify_action",
               "(adapter, action_id=None, agent_id=None, deltas=None, action=None, config=None, "
               "safe_threshold=0.6, caution_threshold=0.3, block_threshold=0.1)",
               "Certify an action using a domain adapter.\n"
               "\n"
               "The adapter can be either:\n"
               "- An AgenticAdapter (convenience wrapper)\n"
               "- A custom DomainAdapter subclass\n"
               "\n"
               "When using AgenticAdapter, pass deltas as a dict of dimension_name -> to_value.\n"
               "When using a custom DomainAdapter, pass a SimpleAction directly via the `action`\n"
               "parameter.\n"
               "\n"
               "Args:\n"
               "    adapter: AgenticAdapter or DomainAdapter subclass instance\n"
               "    action_id: Unique action identifier (used with AgenticAdapter)\n"
               "    agent_id: Agent identifier (used with AgenticAdapter)\n"
               "    deltas: Dict of dimension_name -> to_value (used with AgenticAdapter)\n"
               "    action: SimpleAction instance (used with custom DomainAdapter)\n"
               "    config: CertifierConfig instance (optional, uses defaults if not provided)\n"
               "    safe_threshold: Margin threshold for Safe zone (default 0.6, ignored if config set)\n"
               "    caution_threshold: Margin threshold for Caution zone (default 0.3, ignored if config set)\n"
               "    block_threshold: Margin threshold for Blocked (default 0.1, ignored if config set)\n"
               "\n"
               "Returns:\n"
               "    SafetyCertificate with the certification decision">);

}  // namespace tolsa::py

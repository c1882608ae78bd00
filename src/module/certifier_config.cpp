/*
 * Exposes the kernel's threshold record as a Python class with a constructor, attributes and a
 * repr. Construction takes up to four numbers and fills the gaps from the kernel struct's own
 * defaults, and the attribute table is tied directly to the struct's members. The type object is
 * created on first request and kept in a cell for later ones.
 */
#include "certifier_config.hpp"

#include <format>
#include <string>

#include "class_builder.hpp"
#include "doc_text.hpp"
#include "entries.hpp"
#include "number_format.hpp"
#include "once.hpp"

namespace tolsa::py {
namespace {

using tolsa::CertifierConfig;

constinit Signature<4> new_signature{
    "CertifierConfig",
    "__new__",
    {"safe_threshold", "caution_threshold", "block_threshold", "warning_margin_threshold"},
    0};

// The defaults come from the kernel struct rather than from literals, so a change there reaches
// this constructor by itself. The numbers in class_doc are plain text and have to be updated by
// hand. CertifierConfig(0.7) sets only safe_threshold and leaves the other three at the struct's
// values.
Ref construct(PyTypeObject* type, const Arguments<4>& args) {
    constexpr CertifierConfig defaults{};
    return make_instance(
        type, CertifierConfig{
                  .safe_threshold = args.get_or(0, defaults.safe_threshold),
                  .caution_threshold = args.get_or(1, defaults.caution_threshold),
                  .block_threshold = args.get_or(2, defaults.block_threshold),
                  .warning_margin_threshold = args.get_or(3, defaults.warning_margin_threshold),
              });
}

// The empty last entry ends the table; Python reads up to it, so new attributes go above.
PyGetSetDef attributes[] = {
    field<&CertifierConfig::safe_threshold>("safe_threshold"),
    field<&CertifierConfig::caution_threshold>("caution_threshold"),
    field<&CertifierConfig::block_threshold>("block_threshold"),
    field<&CertifierConfig::warning_margin_threshold>("warning_margin_threshold"),
    {},
};

constexpr const char* class_doc = signed_doc<
    "CertifierConfig",
    "(safe_threshold=0.6, caution_threshold=0.3, block_threshold=0.1, "
    "warning_margin_threshold=0.5)",
    "Configuration for the safety certifier.\n"
    "\n"
    "Controls the margin thresholds that determine zone classification:\n"
    "- safe_threshold: margin above which the action is Safe (default 0.6)\n"
    "- caution_threshold: margin above which the action is Caution (default 0.3)\n"
    "- block_threshold: margin at or below which the action is Blocked (default 0.1)">;

constinit OnceRef type_cell;

}  // namespace

// The labels are shorter than the constructor's parameter names (`safe` for safe_threshold), so
// the text is for reading and cannot be evaluated to rebuild the object.
std::string describe_config(const CertifierConfig& config) {
    return std::format("CertifierConfig(safe={}, caution={}, block={}, warning={})",
                       format_shortest_plain(config.safe_threshold),
                       format_shortest_plain(config.caution_threshold),
                       format_shortest_plain(config.block_threshold),
                       format_shortest_plain(config.warning_margin_threshold));
}

PyTypeObject* CertifierConfigClass::type() {
    return as_type(type_cell.get([] {
        return create_class<CertifierConfig>({
            .name = "CertifierConfig",
            .doc = class_doc,
            .constructor = &constructor<new_signature, construct>,
            .repr = &repr<describe_config>,
            .getset = attributes,
        });
    }));
}

}  // namespace tolsa::py

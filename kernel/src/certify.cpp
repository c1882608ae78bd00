#include "certify.hpp"

#include <array>
#include <cmath>
#include <expected>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "number_format.hpp"

namespace tolsa {
namespace {

constexpr int margin_decimals = 4;
constexpr int threshold_decimals = 2;

// Below 0 becomes 0, above 1 becomes 1. A NaN says nothing about the constraint, so it counts as
// the worst margin rather than slipping past every ordered comparison. -0.0 stays -0.0.
double clamp_margin(double margin) noexcept {
    if (std::isnan(margin)) return 0.0;
    if (margin < 0.0) margin = 0.0;
    if (margin > 1.0) margin = 1.0;
    return margin;
}

// Evaluates each channel in order and collects its clamped margin under its name; a name that
// comes again replaces the earlier margin. The names are viewed until the margins are made: the
// channels live that long.
template <class Channels>
std::expected<Margins, KernelError> rate(const Channels& channels, std::span<const double> state) {
    // A certification has a handful of channels: their reports stay on the stack unless there
    // are many.
    constexpr std::size_t inline_reports = 16;
    std::array<Margins::Reported, inline_reports> inline_storage;
    std::vector<Margins::Reported> spilled;
    const std::size_t count = std::size(channels);
    std::span<Margins::Reported> reports;
    if (count <= inline_reports) {
        reports = std::span(inline_storage).first(count);
    } else {
        spilled.resize(count);
        reports = spilled;
    }
    std::size_t filled = 0;
    for (const auto& channel : channels) {
        auto margin = channel->evaluate(state);
        if (!margin) return std::unexpected(std::move(margin.error()));
        reports[filled++] = {channel->name(), clamp_margin(*margin)};
    }
    return Margins::from_reported(reports.first(filled));
}

struct Minimum {
    std::string_view binding = "none";
    double margin = 1.0;
};

// Ascending name order and a strict "below", so among equal margins the first name wins.
Minimum minimum_of(const Margins& margins) noexcept {
    auto it = margins.begin();
    if (it == margins.end()) return {};
    Minimum min{it->first, it->second};
    for (++it; it != margins.end(); ++it) {
        if (it->second < min.margin) min = {it->first, it->second};
    }
    return min;
}

std::string regime_change_reason(const Minimum& min) {
    std::string out;
    out.reserve(64 + min.binding.size());
    out.append("Regime change detected (binding constraint: ").append(min.binding).append(", margin: ");
    append_fixed(out, min.margin, margin_decimals);
    out.push_back(')');
    return out;
}

// "Margin M on 'name'", the verdict, the threshold T, then `closing`.
std::string threshold_reason(const Minimum& min, std::string_view verdict, double threshold,
                             std::string_view closing) {
    std::string out;
    out.reserve(64 + min.binding.size());
    out.append("Margin ");
    append_fixed(out, min.margin, margin_decimals);
    out.append(" on '").append(min.binding).append(verdict);
    append_fixed(out, threshold, threshold_decimals);
    out.append(closing);
    return out;
}

// The thresholds as the decision compares them. A NaN threshold would make every "at or below"
// false and let any margin through to Certified; it counts as +infinity instead, so every margin
// is at or below it. Messages still show the thresholds as configured.
struct Thresholds {
    double safe;
    double caution;
    double block;
    double warning;

    static double comparable(double threshold) noexcept {
        return std::isnan(threshold) ? std::numeric_limits<double>::infinity() : threshold;
    }
    explicit Thresholds(const CertifierConfig& config) noexcept
        : safe(comparable(config.safe_threshold)),
          caution(comparable(config.caution_threshold)),
          block(comparable(config.block_threshold)),
          warning(comparable(config.warning_margin_threshold)) {}
};

std::vector<std::string> caution_warnings(const Margins& margins, const Minimum& min,
                                          double warning_threshold) {
    std::vector<std::string> warnings;
    for (const auto& [name, margin] : margins) {
        if (!(margin <= warning_threshold)) continue;
        std::string& w = warnings.emplace_back();
        w.reserve(48 + name.size());
        w.append("Channel '").append(name).append("' margin ");
        append_fixed(w, margin, margin_decimals);
        w.append(" below warning threshold");
    }
    if (warnings.empty()) {
        std::string& w = warnings.emplace_back("Minimum margin ");
        append_fixed(w, min.margin, margin_decimals);
        w.append(" in caution zone");
    }
    return warnings;
}

struct Outcome {
    Decision decision;
    Zone zone;
};

// The first rule that holds decides; a regime change overrides whatever the margins say.
Outcome decide(const Margins& margins, const Minimum& min, bool regime_change,
               const CertifierConfig& config, const Thresholds& limits) {
    if (regime_change) {
        return {EscalateToHuman{regime_change_reason(min)},
                min.margin > limits.caution ? Zone::Caution : Zone::Danger};
    }
    if (min.margin <= limits.block) {
        return {Blocked{threshold_reason(min, "' is at or below block threshold ",
                                         config.block_threshold, "")},
                Zone::Danger};
    }
    if (min.margin <= limits.caution) {
        return {EscalateToHuman{threshold_reason(min, "' requires human review (threshold: ",
                                                 config.caution_threshold, ")")},
                Zone::Danger};
    }
    if (min.margin <= limits.safe) {
        return {CertifiedWithWarning{caution_warnings(margins, min, limits.warning)},
                Zone::Caution};
    }
    return {Certified{}, Zone::Safe};
}

// Distance down to the next lower threshold; each branch subtracts a threshold the margin is
// strictly above, so the result is never negative.
double drift_budget(double min_margin, const Thresholds& limits) noexcept {
    if (min_margin > limits.safe) return min_margin - limits.safe;
    if (min_margin > limits.caution) return min_margin - limits.caution;
    if (min_margin > limits.block) return min_margin - limits.block;
    return 0.0;
}

}  // namespace

std::expected<Certificate, KernelError> certify(const DomainAdapter& adapter,
                                                const CertifierConfig& config,
                                                const Action& action) {
    // The decision time is the moment certification began, before the adapter is consulted.
    const UtcTime decided_at = UtcTime::now();

    auto proposed = adapter.map_action_to_state(action);
    if (!proposed) return std::unexpected(std::move(proposed.error()));
    const std::span<const double> proposed_view = *proposed;

    // Channels made for this certification live until it ends, past sealing.
    ChannelList made_channels;
    std::expected<Margins, KernelError> rated;
    if (const auto lent = adapter.lent_channels()) {
        rated = rate(*lent, proposed_view);
    } else {
        auto channels = adapter.constraint_channels();
        if (!channels) return std::unexpected(std::move(channels.error()));
        made_channels = std::move(*channels);
        rated = rate(made_channels, proposed_view);
    }
    if (!rated) return std::unexpected(std::move(rated.error()));
    Margins margins = std::move(*rated);

    const Minimum min = minimum_of(margins);

    // A baseline the adapter cannot produce is not a failure: compare against all zeros instead.
    // An adapter whose regime check never reads the baseline is not asked for one.
    StateVector baseline;
    if (adapter.regime_check_reads_baseline()) {
        auto current = adapter.current_state();
        baseline = current ? std::move(*current) : StateVector(proposed_view.size(), 0.0);
    }
    const auto regime_change = adapter.detect_regime_change(baseline, proposed_view);
    if (!regime_change) return std::unexpected(std::move(regime_change.error()));

    const Thresholds limits(config);
    Outcome outcome = decide(margins, min, *regime_change, config, limits);
    const double budget = drift_budget(min.margin, limits);
    DomainContext context = adapter.domain_context(margins);

    // Copied before `margins` is handed over: the view points into one of its keys.
    std::string binding(min.binding);
    // Separate statements: the identifiers are read in this order, never interleaved.
    std::string action_id(action.action_id());
    std::string agent_id(action.agent_id());
    CertificateBuilder builder(std::move(action_id), std::move(agent_id), decided_at);
    builder.decision(std::move(outcome.decision))
        .zone(outcome.zone)
        .with_margins(std::move(margins))
        .binding_constraint(std::move(binding))
        .drift_budget(budget)
        .domain_context(std::move(context));
    // Sealed in place: a certificate is large to move.
    return std::expected<Certificate, KernelError>(std::in_place, std::move(builder));
}

}  // namespace tolsa

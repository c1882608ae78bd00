// Cost of the kernel's own work: one certification over trivial channels, and sealing alone.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "certificate.hpp"
#include "certify.hpp"
#include "proposed_action.hpp"

namespace {

using namespace tolsa;

// Shared by both benchmarks. The sealing benchmark fixes its decision and zone by hand, so
// changing a margin here does not change them there.
constexpr std::array<std::pair<std::string_view, double>, 5> five_channels{{
    {"budget", 0.75},
    {"rate_limit", 0.9},
    {"scope", 1.0},
    {"reversibility", 0.8},
    {"data_sensitivity", 0.7},
}};

// Answers with the margin it was built with, whatever the state holds, so evaluating it costs
// almost nothing.
class ConstantChannel final : public ConstraintChannel {
public:
    ConstantChannel(std::string_view name, double margin) : name_(name), margin_(margin) {}
    // The view points into name_, so it is valid only while this channel lives.
    [[nodiscard]] std::string_view name() const override { return name_; }
    [[nodiscard]] std::expected<double, KernelError> evaluate(std::span<const double>) const override {
        // The span is not read, so a state of any length works and no error can arise.
        return margin_;
    }
    [[nodiscard]] std::vector<std::string> dimension_names() const override { return {}; }

private:
    std::string name_;
    double margin_;
};

// Does as little as the contracts allow, so the figure is the pipeline's own overhead.
class TrivialAdapter final : public DomainAdapter {
public:
    [[nodiscard]] std::string_view domain_name() const override { return "bench"; }
    [[nodiscard]] std::expected<ChannelList, KernelError> constraint_channels() const override {
        ChannelList list;
        list.reserve(five_channels.size());
        // Every call allocates five new channels, which the returned list owns; a caller inside a
        // timed loop pays for that too.
        for (const auto& [name, margin] : five_channels) list.push_back(std::make_unique<ConstantChannel>(name, margin));
        return list;
    }
    [[nodiscard]] std::expected<StateVector, KernelError> map_action_to_state(const Action&) const override {
        // The action is ignored, so its deltas have no influence on the state.
        return StateVector(7, 0.5);
    }
    [[nodiscard]] std::expected<StateVector, KernelError> current_state() const override {
        // Same length as the mapped state, so the two vectors line up entry by entry.
        return StateVector(7, 0.0);
    }
    [[nodiscard]] std::expected<bool, KernelError> detect_regime_change(std::span<const double>,
                                                                      std::span<const double>) const override {
        return false;
    }
    [[nodiscard]] DomainContext domain_context(const Margins&) const override { return std::nullopt; }
};

// Adapter, config and action are built once before the loop, so only certify and the destruction
// of its result are timed.
void BM_Certify(benchmark::State& state) {
    const TrivialAdapter adapter;
    const CertifierConfig config;
    const ProposedAction action("act-1", "agent-1", {{"spend", 0.0, 10.0}});
    for (auto _ : state) {
        auto cert = certify(adapter, config, action);
        // Keeps the optimizer from dropping a result that nothing else uses.
        benchmark::DoNotOptimize(cert);
    }
}
BENCHMARK(BM_Certify);

// Times building the canonical text and hashing it. All inputs, including the time, are fixed
// beforehand, so each round digests the same text and no clock is read.
void BM_CanonicalStringAndHash(benchmark::State& state) {
    const UtcTime decided_at = UtcTime::from_fields(2025, 6, 1, 12, 0, 0, 123'456'000);
    Margins margins;
    for (const auto& [name, margin] : five_channels) margins.emplace(name, margin);
    const Decision decision = Certified{};
    for (auto _ : state) {
        // Both strings are created anew in each round, so their allocations count towards the
        // figure.
        std::string hash =
            sha256_hex(canonical_string("act-1", "agent-1", decided_at, margins, decision, Zone::Safe));
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_CanonicalStringAndHash);

}  // namespace

// One full certification through the built-in agentic adapter: state mapping, five channels,
// regime detection, domain context and sealing.

#include <benchmark/benchmark.h>

#include "adapter.hpp"
#include "certify.hpp"
#include "proposed_action.hpp"

namespace {

void BM_CertifyAgentic(benchmark::State& state) {
    tolsa::agentic::AgenticDomainAdapter adapter(100.0, 50.0);
    adapter.record_spend(35.0);
    for (int i = 0; i < 12; ++i) {
        adapter.record_action();
    }
    const tolsa::ProposedAction action("bench-action", "bench-agent",
                                       {{"scope_score", 1.0, 0.8},
                                        {"reversibility_score", 1.0, 0.7},
                                        {"sensitivity_score", 1.0, 0.9}});
    const tolsa::CertifierConfig config;
    for (auto _ : state) {
        auto certificate = tolsa::certify(adapter, config, action);
        benchmark::DoNotOptimize(certificate);
    }
}
BENCHMARK(BM_CertifyAgentic);

}  // namespace

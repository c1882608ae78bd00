// Cost of the two renderings every certification makes: five margins in exponent form and the
// decision timestamp.

#include <array>
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "number_format.hpp"
#include "utc_text.hpp"

namespace {

using namespace tolsa;

constexpr std::array<double, 5> typical_margins{0.65, 0.76, 0.8, 0.7, 0.9};

void BM_AppendExponent17FiveMargins(benchmark::State& state) {
    std::string out;
    out.reserve(256);
    for (auto _ : state) {
        out.clear();
        // The margins are read through an opaque pointer so none is folded into a constant.
        const double* margins = typical_margins.data();
        benchmark::DoNotOptimize(margins);
        for (std::size_t i = 0; i < typical_margins.size(); ++i) append_exponent17(out, margins[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AppendExponent17FiveMargins);

void BM_AppendRfc3339Microseconds(benchmark::State& state) {
    const UtcTime t = UtcTime::from_fields(2025, 6, 1, 12, 34, 56, 123'456'000);
    std::string out;
    out.reserve(64);
    for (auto _ : state) {
        out.clear();
        UtcTime copy = t;
        benchmark::DoNotOptimize(copy);
        append_rfc3339(out, copy);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AppendRfc3339Microseconds);

}  // namespace

// What serving the embedded UI costs: one scheme answer (lookup, brotli decompression, headers)
// per file of the set, and the whole set as the page's first load asks for it.
#include <benchmark/benchmark.h>

#include "assets/embedded_assets.hpp"
#include "shell/scheme_response.hpp"

namespace {

void BM_ServeEachFile(benchmark::State& state) {
    const auto& set = qm::assets::embedded_assets();
    const auto& file = set.files[state.range(0)];
    state.SetLabel(std::string(file.path));
    for (auto _ : state) {
        auto response = qm::shell::scheme_response(set, "app", file.path);
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(file.size));
}

void each_file(benchmark::internal::Benchmark* bench) {
    for (size_t i = 0; i < qm::assets::embedded_assets().files.size(); ++i)
        bench->Arg(std::int64_t(i));
}
BENCHMARK(BM_ServeEachFile)->Apply(each_file);

void BM_ServeWholeSet(benchmark::State& state) {
    const auto& set = qm::assets::embedded_assets();
    std::int64_t bytes = 0;
    for (auto _ : state)
        for (const auto& file : set.files) {
            auto response = qm::shell::scheme_response(set, "app", file.path);
            bytes += std::int64_t(response.body.size());
        }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServeWholeSet);

} // namespace

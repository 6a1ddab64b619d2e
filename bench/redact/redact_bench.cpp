// Redaction throughput over realistic log records, and over hostile input that would make a
// backtracking engine blow up.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "redact/redact.hpp"

namespace {

std::vector<std::string> realistic_lines(std::size_t total_bytes) {
    const std::vector<std::string> templates = {
        "2026-12-14T16:07:18.123+00:00 INFO quillmark::forwarder: tunnel opened 127.0.0.1:21001 -> "
        "103.152.112.5:8080 (active 12, total 3401)",
        "2026-12-14T16:07:18.456+00:00 DEBUG quillmark::api: GET https://api.example.vn/client/proxy/"
        "current?proxy_key=UK-0f8fad5b-d9cb-469f-a165-70867728950e -> 200 in 183 ms",
        "2026-12-14T16:07:19.001+00:00 INFO quillmark::state: Đã đổi IP cho khóa thành công, tỉnh "
        "Hà Nội, chờ 60 giây trước lần đổi tiếp theo",
        "2026-12-14T16:07:19.020+00:00 DEBUG quillmark::api: request headers: Authorization: Bearer "
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
        "2026-12-14T16:07:20.777+00:00 WARN quillmark::monitor: key 42 upstream failures 3, "
        "last error: upstream refused CONNECT (502)",
        "2026-12-14T16:07:21.000+00:00 INFO quillmark::localapi: POST /v1/keys/42/change-ip from "
        "127.0.0.1 token qml_Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5 -> 200",
        "2026-12-14T16:07:22.500+00:00 DEBUG quillmark::api: body {\"refreshToken\":\"rt-8f7d6c5b4a\","
        "\"password\":\"hunter2hunter2\",\"otpCode\":\"123456\"}",
        "2026-12-14T16:07:23.000+00:00 INFO quillmark::tray: tooltip updated: 3 khóa đang chạy",
    };
    std::vector<std::string> lines;
    std::mt19937 rng(7);
    std::size_t bytes = 0;
    while (bytes < total_bytes) {
        lines.push_back(templates[rng() % templates.size()]);
        bytes += lines.back().size();
    }
    return lines;
}

void BM_RedactLogRecords(benchmark::State& state) {
    const auto lines = realistic_lines(4 << 20);
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    for (auto _ : state) {
        for (const auto& l : lines) benchmark::DoNotOptimize(qm::redact_secrets(l));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_RedactLogRecords)->Unit(benchmark::kMillisecond);

void BM_RedactExportedLog(benchmark::State& state) {
    // Export joins every file into one text and redacts it at once, then masks addresses.
    std::string joined;
    for (const auto& l : realistic_lines(4 << 20)) joined += l + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(qm::mask_ipv4(qm::redact_secrets(joined)));
    state.SetBytesProcessed(static_cast<int64_t>(joined.size() * state.iterations()));
}
BENCHMARK(BM_RedactExportedLog)->Unit(benchmark::kMillisecond);

void BM_RedactHostile(benchmark::State& state) {
    // Many near-matches: keys without separators, runs of hex, "bearer" without a token.
    std::string hostile;
    while (hostile.size() < (1 << 20)) hostile += "tokentoken=abc eyJaaaaaa.bbbbbb bearer 0f8fad5b-d9cb- ";
    for (auto _ : state) benchmark::DoNotOptimize(qm::redact_secrets(hostile));
    state.SetBytesProcessed(static_cast<int64_t>(hostile.size() * state.iterations()));
}
BENCHMARK(BM_RedactHostile)->Unit(benchmark::kMillisecond);

} // namespace

#include "app/exit_path.hpp"

#include <atomic>
#include <spdlog/spdlog.h>
#include <vector>

namespace qm::app {
namespace {

std::vector<std::function<void()>>& steps() {
    static std::vector<std::function<void()>> list;
    return list;
}

std::atomic<bool> exited{false};

} // namespace

void add_exit_step(std::function<void()> step) {
    steps().push_back(std::move(step));
}

void run_exit_path() {
    if (exited.exchange(true)) return;
    for (auto& step : steps())
        step();
    spdlog::info("exit");
}

} // namespace qm::app

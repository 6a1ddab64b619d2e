#include "app/exit_path.hpp"

#include <atomic>
#include <vector>

#include "logging/logging.hpp"

namespace qm::app {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}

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
    logs().info("exit");
    drain_logs(); // the writer thread is never stopped: what it still holds would be lost
}

} // namespace qm::app

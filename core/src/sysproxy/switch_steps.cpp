/*
 * Keeps one process-wide test hook in an atomic and calls it, when set, at each reached step.
 */
#include "sysproxy/switch_steps.hpp"

#include <atomic>

namespace qm {
namespace {
std::atomic<SwitchStepHook> hook{nullptr};
} // namespace

void set_switch_step_hook(SwitchStepHook h) {
    hook.store(h);
}

void reached_switch_step(std::string_view step) {
    if (auto h = hook.load()) h(step);
}

} // namespace qm

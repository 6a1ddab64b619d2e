#pragma once
// The moments of a switch-on at which a crash leaves something different behind. A test that
// must stop the program exactly there sets a hook; the program itself never does.
#include <string_view>

namespace qm {

namespace switch_step {
inline constexpr std::string_view kArmed = "armed";                    // safety nets in place
inline constexpr std::string_view kRecoveryFile = "recovery-file";     // user's setting saved
inline constexpr std::string_view kFirstWrite = "first-write";         // one part of it changed
inline constexpr std::string_view kSettingWritten = "setting-written"; // all of it changed
} // namespace switch_step

using SwitchStepHook = void (*)(std::string_view step);

// Set before the switch runs; called on whichever thread reaches the step.
void set_switch_step_hook(SwitchStepHook hook);
void reached_switch_step(std::string_view step);

} // namespace qm

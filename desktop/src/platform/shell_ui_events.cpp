/*
 * Forwards events to the shell under a mutex, so detach cannot clear the pointer while an emit is
 * using it.
 */
#include "platform/shell_ui_events.hpp"

namespace qm::platform {

void ShellUiEvents::emit(std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(mutex_);
    if (shell_) shell_->emit(std::string(event), payload);
}

void ShellUiEvents::detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
}

} // namespace qm::platform

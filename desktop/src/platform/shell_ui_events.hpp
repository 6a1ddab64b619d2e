#pragma once
// The state's events delivered to the page through the shell, member order kept.
#include <mutex>

#include "shell/shell.hpp"
#include "state/ui_events.hpp"

namespace qm::platform {

class ShellUiEvents final : public UiEvents {
public:
    explicit ShellUiEvents(shell::Shell& shell)
        : shell_(&shell) {}

    void emit(std::string_view event, const OrderedJson& payload) override;
    // The shell is going away: later events are dropped.
    void detach();

private:
    std::mutex mutex_;
    shell::Shell* shell_;
};

} // namespace qm::platform

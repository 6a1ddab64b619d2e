#pragma once
// What the state changes of the tray: the connect item's label and state, the change-IP item's
// state and the icon's tooltip. Callable from any thread; each setter reports its own failure.
#include <string>

#include "util/result.hpp"

namespace qm {

class TrayView {
public:
    virtual ~TrayView() = default;
    virtual Result<void, Failure> set_connect_label(const std::string& label) = 0;
    virtual Result<void, Failure> set_connect_enabled(bool enabled) = 0;
    virtual Result<void, Failure> set_change_enabled(bool enabled) = 0;
    virtual Result<void, Failure> set_tooltip(const std::string& text) = 0;
};

} // namespace qm

#pragma once
// Events to every window of the user interface. Callable from any thread; never blocks, and a
// failure to deliver is the implementation's to swallow: an event never fails an operation.
#include <string_view>

#include "util/json.hpp"

namespace qm {

class UiEvents {
public:
    virtual ~UiEvents() = default;
    // The payload goes out as compact JSON in its own member order.
    virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
};

} // namespace qm

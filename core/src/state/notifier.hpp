#pragma once
// Desktop notifications. Callable from any thread.
#include <string>

#include "util/result.hpp"

namespace qm {

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual Result<void, Failure> show(const std::string& title, const std::string& body) = 0;
};

} // namespace qm

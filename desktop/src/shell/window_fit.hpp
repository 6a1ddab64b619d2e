#pragma once
// Fitting the window into the work area of its monitor, as plain arithmetic: the shell reports
// sizes, this decides, the shell applies.
#include <cstdint>
#include <optional>
#include <utility>

namespace qm::shell {

// Physical pixels, with the monitor's scale factor.
struct WorkArea {
    std::int32_t left, top;
    std::uint32_t width, height;
    double scale;
};

// Physical pixels: the window with its frame, and its content alone.
struct WindowSizes {
    std::uint32_t outer_width, outer_height;
    std::uint32_t inner_width, inner_height;
};

struct LogicalSize {
    double width, height;
    friend bool operator==(LogicalSize, LogicalSize) = default;
};

struct WindowFit {
    std::optional<LogicalSize> min_size; // lowered minimum, when the area is smaller
    std::optional<LogicalSize> size;     // new content size, when the window does not fit
    std::optional<std::pair<std::int32_t, std::int32_t>> position; // physical, with `size`
};

// `min_size` is the configured minimum content size in logical pixels.
WindowFit plan_window_fit(const WorkArea& area, const WindowSizes& window, LogicalSize min_size);

} // namespace qm::shell

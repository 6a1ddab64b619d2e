/*
 * Works out, in logical pixels, how much content fits in the work area once the frame is taken
 * off. It lowers the minimum where the area is smaller, and shrinks and centres the window where
 * it does not fit.
 */
#include "shell/window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::shell {
namespace {

// Clamps before the cast, since converting an out-of-range double to int32 is undefined.
std::int32_t to_i32(double value) {
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(std::clamp(value, lo, hi)));
}

} // namespace

WindowFit plan_window_fit(const WorkArea& area, const WindowSizes& window, LogicalSize min_size) {
    WindowFit fit;
    const double s = area.scale > 0 ? area.scale : 1.0;
    const double frame_w =
        std::max<double>(0, double(window.outer_width) - double(window.inner_width));
    const double frame_h =
        std::max<double>(0, double(window.outer_height) - double(window.inner_height));
    // For example, an area 1920 wide at scale 1.5 with a 20 px frame gives floor(1280 - 13.33) =
    // 1266 logical pixels for content.
    const double aw = std::floor(area.width / s - frame_w / s);
    const double ah = std::floor(area.height / s - frame_h / s);
    const double iw = window.inner_width / s;
    const double ih = window.inner_height / s;

    if (aw < min_size.width || ah < min_size.height)
        fit.min_size = LogicalSize{std::min(aw, min_size.width), std::min(ah, min_size.height)};
    if (aw < iw || ah < ih) {
        const LogicalSize size{std::min(iw, aw), std::min(ih, ah)};
        fit.size = size;
        const std::int32_t ow = to_i32((frame_w / s + size.width) * s);
        const std::int32_t oh = to_i32((frame_h / s + size.height) * s);
        const std::int64_t free_w = std::int64_t(area.width) - ow;
        const std::int64_t free_h = std::int64_t(area.height) - oh;
        // Centres the framed window in the area; when it is still wider or taller than the area,
        // that side starts at the area's edge.
        fit.position = {to_i32(double(area.left) + double(std::max<std::int64_t>(0, free_w / 2))),
                        to_i32(double(area.top) + double(std::max<std::int64_t>(0, free_h / 2)))};
    }
    return fit;
}

} // namespace qm::shell

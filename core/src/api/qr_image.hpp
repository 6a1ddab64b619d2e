#pragma once
// The public QR-image service that renders bank-transfer QR codes for top-ups: the local API
// builds its addresses and the window's content policy allows its images.
#include <string_view>

namespace qm {

inline constexpr std::string_view kQrImageOrigin = "https://img.vietqr.io";

} // namespace qm

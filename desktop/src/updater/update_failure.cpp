/*
 * Maps a failure's kind to the error kind and message the user sees, with one mapping for checks
 * and one for downloads. They differ in that a download folds an invalid endpoint into the generic
 * "update" message.
 */
#include "updater/update_failure.hpp"

namespace qm::updater {
namespace {

constexpr std::string_view kSignatureMessage =
    "Bản cập nhật không có chữ ký hợp lệ nên đã bị bỏ qua.";
constexpr std::string_view kOtherMessage = "Cập nhật chưa thành công. Vui lòng thử lại sau.";

} // namespace

// The switch has no default and falls through to the generic text, so an added kind still gets the
// generic "update" answer.
UpdateErrorText check_error_text(const UpdateFailure& failure) {
    switch (failure.kind) {
    case UpdateFailure::Kind::InvalidEndpoint:
        return {"update", "Chưa cấu hình máy chủ cập nhật."};
    case UpdateFailure::Kind::Signature:
        return {"signature", kSignatureMessage};
    case UpdateFailure::Kind::Network:
        return {"network", "Không kiểm tra được cập nhật. Kiểm tra mạng rồi thử lại."};
    case UpdateFailure::Kind::Other:
        break;
    }
    return {"update", kOtherMessage};
}

UpdateErrorText download_error_text(const UpdateFailure& failure) {
    switch (failure.kind) {
    case UpdateFailure::Kind::Signature:
        return {"signature", kSignatureMessage};
    case UpdateFailure::Kind::Network:
        return {"network", "Tải bản cập nhật bị gián đoạn. Kiểm tra mạng rồi thử lại."};
    case UpdateFailure::Kind::InvalidEndpoint:
    case UpdateFailure::Kind::Other:
        break;
    }
    return {"update", kOtherMessage};
}

} // namespace qm::updater

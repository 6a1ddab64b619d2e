#pragma once
// Why a check or a download gave nothing, by the class the user is told about.
#include <string>
#include <string_view>

namespace qm::updater {

struct UpdateFailure {
    enum class Kind {
        InvalidEndpoint, // the manifest URL cannot be parsed
        Signature,       // not signed by our key for this version and these bytes
        Network,         // nothing usable came back: transport, time-out, an HTTP failure
        Other,           // anything else: a bad manifest, not HTTPS, too large, local I/O
    };
    Kind kind = Kind::Other;
    std::string detail; // for logs

    static UpdateFailure signature(std::string detail) { return {Kind::Signature, std::move(detail)}; }
    static UpdateFailure network(std::string detail) { return {Kind::Network, std::move(detail)}; }
    static UpdateFailure other(std::string detail) { return {Kind::Other, std::move(detail)}; }
};

// The kind and Vietnamese message the user sees.
struct UpdateErrorText {
    std::string_view kind;
    std::string_view message;
};

UpdateErrorText check_error_text(const UpdateFailure& failure);
UpdateErrorText download_error_text(const UpdateFailure& failure);

// The install routine's own answers.
inline constexpr UpdateErrorText kNoUpdateError{"noUpdate", "Không có bản cập nhật nào."};
inline constexpr UpdateErrorText kBusyError{"busy", "Đang cập nhật."};
inline constexpr UpdateErrorText kNetworkNotReleasedError{
    "systemProxy", "Chưa trả lại được cài đặt mạng nên chưa cài bản mới. Bấm Sửa Internet trong "
                   "Cài đặt rồi thử lại."};
inline constexpr UpdateErrorText kInstallError{"install",
                                               "Cài bản cập nhật thất bại. Vui lòng thử lại."};

} // namespace qm::updater

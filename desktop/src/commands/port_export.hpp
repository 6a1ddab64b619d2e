#pragma once
// The port list of chosen keys ("127.0.0.1:{port}" lines), copied or saved as a text file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/save_dialog.hpp"
#include "state/app_error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qm::commands {

namespace port_messages {
inline constexpr std::string_view kNothingOpen =
    "Các key đã chọn chưa bật cổng. Hãy bấm Bật cổng trước.";
inline constexpr std::string_view kWriteFailed = "Không ghi được file: ";
inline constexpr std::string_view kDialogTitle = "Xuất danh sách cổng";
inline constexpr std::string_view kFilterName = "Văn bản";
} // namespace port_messages

struct PortList {
    std::string text;        // the lines, each ended by a line feed
    std::size_t count = 0;   // lines
    std::size_t missing = 0; // distinct keys without an open port
};

// `lines`: those of the running keys among `ids`, in order. Kind "empty" without a line.
Result<PortList, AppError> port_list_from(const std::vector<std::string>& lines,
                                          const std::vector<std::int64_t>& ids);

// ExportResult: {count, missing, path}.
OrderedJson export_result_json(const PortList& list, std::optional<std::string> path);

// "quillmark-cong-YYYYMMDD-HHMM.txt" in local time.
std::string suggested_export_name(UtcTime now);

// Gives a name without an extension ".txt" (without replacing a file of that name) and writes
// the text atomically; a name the user chose as it is replaces its file, as the dialog
// confirmed. The error is the system's text.
Result<std::filesystem::path, std::string> write_port_list(std::filesystem::path chosen,
                                                           std::string_view text);

using ChooseSaveLocation =
    std::function<boost::asio::awaitable<std::optional<Result<std::filesystem::path, std::string>>>(
        platform::SaveDialogOptions)>;

// Asks where to save `list` and saves it there; `path` is null when the user cancelled.
boost::asio::awaitable<Result<OrderedJson, AppError>>
export_port_list(PortList list, UtcTime now, std::optional<std::filesystem::path> downloads,
                 ChooseSaveLocation choose);

} // namespace qm::commands

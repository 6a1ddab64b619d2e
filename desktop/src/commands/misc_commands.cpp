// export_logs and open_external: text leaving the program.
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/external_link.hpp"
#include "commands/log_export.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_revealer.hpp"
#include "platform/known_folders.hpp"
#include "platform/url_opener.hpp"
#include "state/app_state.hpp"

namespace qm::commands {

// The target is Downloads when known, else Desktop. With neither, target_choices stays empty and
// write_log_export falls back to the temporary folder.
Outcome export_logs(Call& call) {
    AppState& state = *call.state;
    const auto& folders = *call.services->known_folders;
    LogExportInput input{state.log_dir, state.version, {}, state.now()};
    if (auto downloads = folders.downloads())
        input.target_choices.push_back(*downloads);
    else if (auto desktop = folders.desktop())
        input.target_choices.push_back(*desktop);
    auto text = build_log_export(input);
    // Both failures use kind "io" and carry the helper's system text.
    if (!text) return app_error("io", fmt::format("Không xuất được log: {}", text.error()));
    input.now = state.now(); // the file is named after the moment it is written
    auto written = write_log_export(input, *text);
    if (!written) return app_error("io", fmt::format("Không xuất được log: {}", written.error()));
    // The reveal's result is not checked; the answer is the written path as a string.
    call.services->revealer->reveal(*written);
    return OrderedJson(written->string());
}

Outcome open_external(Call& call) {
    auto url = call.args.text("url");
    if (!url) return bridge_error(url.error());
    auto link = check_external_link(*url);
    // LinkRefusal::Invalid gets one message and every other refusal gets the second, both with
    // kind "validation".
    if (!link)
        return app_error("validation", link.error() == LinkRefusal::Invalid
                                           ? "Liên kết không hợp lệ."
                                           : "Liên kết không được phép.");
    if (auto opened = call.services->opener->open(*link); !opened)
        return app_error("opener", opened.error());
    return OrderedJson(nullptr);
}

} // namespace qm::commands

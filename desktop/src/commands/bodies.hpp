#pragma once
// The bodies of the commands built so far; the table names them.
#include "commands/command.hpp"

namespace qm {
struct PendingUpdate;
class AppState;
} // namespace qm

namespace qm::commands {

Outcome app_info(Call& call);
Outcome update_pending(Call& call);
Outcome home_key_id(Call& call);
Outcome key_status(Call& call);
Outcome all_status(Call& call);
Outcome copy_text(Call& call);
Outcome export_logs(Call& call);
Outcome open_external(Call& call);
Outcome local_api_reveal_token(Call& call);
Outcome local_api_copy_token(Call& call);
Outcome get_settings(Call& call);
Outcome reset_bypass(Call& call);
boost::asio::awaitable<Outcome> save_settings(Call call);

// The page's UpdateInfo: version, currentVersion, notes (null when empty), date.
OrderedJson update_info_json(const PendingUpdate& update);

// The settings as the settings screen shows them: 12 members, `autostart` as the system has it.
OrderedJson settings_for_ui(AppState& state, const platform::Autostart& autostart);

} // namespace qm::commands

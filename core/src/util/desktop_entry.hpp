#pragma once
// Desktop entry files (XDG autostart entries among them).
#include <string>
#include <string_view>

namespace qm {

// One argument of an Exec line, quoted and escaped so that the desktop's launcher passes it on
// exactly, whatever characters it holds.
std::string desktop_exec_argument(std::string_view arg);

} // namespace qm

#include "shell/process_restart.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qm::shell {

std::filesystem::path current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

Result<void, Failure> replace_process(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
    if (program.empty()) return fail("the program's own file is unknown");
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    return fail("cannot start " + program.string() + ": " + std::strerror(errno));
}

} // namespace qm::shell

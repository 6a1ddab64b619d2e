#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace qm::testing {

// A program started by a test and always stopped by it: SIGTERM, then SIGKILL after a grace time.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;                  // argv[0] is looked up in PATH
        std::map<std::string, std::string> env;         // added to (or replacing in) our environment
        std::optional<std::filesystem::path> output;    // stdout and stderr go here (else /dev/null)
        std::optional<std::string> stdin_text;          // written to its standard input, then closed
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Stops the process; returns its wait status (or nothing when it was already reaped).
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    void kill_now(); // SIGKILL, as a crash would
    // Waits for it to exit on its own; nothing when it did not within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to completion and returns its exit code and standard output.
struct CommandResult {
    int exit_code = -1;
    std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// True when `program` is found in PATH.
bool have_program(const std::string& program);

} // namespace qm::testing

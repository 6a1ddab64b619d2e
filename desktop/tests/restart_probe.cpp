// Helper of the restart test: restart_probe <folder> <marker> <generation> [<fd> <pid>].
// Generation 1 takes the guard, opens a descriptor without close-on-exec, starts a short-lived
// child, releases the guard and restarts itself as generation 2. Generation 2 must get the guard
// in turn, must not have the descriptor, and must reap the child it inherited.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "shell/process_restart.hpp"
#include "shell/single_instance.hpp"

namespace {

bool gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the child is reaped (not merely dead: a zombie still answers kill 0) within 5 s.
bool reaped(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone(pid) && std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gone(pid);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string generation = argv[3];
    // Before anything here opens a descriptor that could take the number.
    const bool inherited = argc > 4 && fcntl(std::stoi(argv[4]), F_GETFD) >= 0;
    if (argc > 5) qm::shell::adopt_leftover_children();
    auto guard = qm::shell::SingleInstance::acquire(argv[1], "app", {argv[0]}, "/");
    const bool primary = guard && *guard;
    std::ofstream marker(argv[2], std::ios::app);
    marker << generation << (primary ? " primary" : " secondary");
    if (generation == "1" && primary) {
        marker << "\n";
        marker.close();
        int leaked = open("/dev/null", O_RDONLY); // no O_CLOEXEC
        pid_t child = fork();
        if (child == 0) {
            usleep(200 * 1000);
            _exit(0);
        }
        (*guard)->release();
        auto replaced = qm::shell::replace_process(
            qm::shell::current_executable(),
            {argv[0], argv[1], argv[2], "2", std::to_string(leaked), std::to_string(child)});
        return 3; // only reached when the restart failed
    }
    if (argc > 4) marker << (inherited ? " inherited" : " clean");
    if (argc > 5) marker << (reaped(std::stoi(argv[5])) ? " reaped" : " zombie");
    marker << "\n";
    return 0;
}

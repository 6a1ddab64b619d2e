// Helper of the restart test: restart_probe <folder> <marker> <generation>. Generation 1 takes
// the guard, releases it and restarts itself as generation 2, which must get the guard in turn.
#include <fstream>
#include <string>
#include <unistd.h>

#include "shell/process_restart.hpp"
#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string generation = argv[3];
    auto guard = qm::shell::SingleInstance::acquire(argv[1], "app", {argv[0]}, "/");
    const bool primary = guard && *guard;
    std::ofstream(argv[2], std::ios::app)
        << generation << (primary ? " primary\n" : " secondary\n");
    if (generation == "1" && primary) {
        (*guard)->release();
        auto replaced = qm::shell::replace_process(qm::shell::current_executable(),
                                                   {argv[0], argv[1], argv[2], "2"});
        return 3; // only reached when the restart failed
    }
    return 0;
}

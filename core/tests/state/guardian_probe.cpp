// Stands in for the program started as the guardian: writes down what it was given and what it
// holds, into <folder>/probe.txt, then ends. Everything is looked at before the file is opened.
// It reports that it watches as the guardian does, and then holds no descriptor of the spawner.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::ostringstream out;
    out << "args " << argv[1] << ' ' << argv[2] << ' ' << argv[3] << '\n';
    out << "own session " << (::getsid(0) == ::getpid() ? "yes" : "no") << '\n';
    const char* ready = std::getenv("QM_GUARDIAN_READY_FD");
    out << "ready on " << (ready ? ready : "none") << '\n';
    if (ready) {
        if (::write(std::atoi(ready), "1", 1) != 1) return 3;
        ::close(std::atoi(ready));
    }
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const auto n =
            ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        out << "fd " << fd << ' ' << (n > 0 ? target : "none") << '\n';
    }
    DIR* dir = ::opendir("/proc/self/fd");
    const int listing = ::dirfd(dir);
    out << "others";
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const int fd = std::stoi(name);
        if (fd > 2 && fd != listing) out << ' ' << fd;
    }
    ::closedir(dir);
    out << "\ndone\n";
    const std::string path = std::string(argv[3]) + "/probe.txt";
    std::ofstream(path + ".tmp") << out.str();
    std::rename((path + ".tmp").c_str(), path.c_str());
    return 0;
}

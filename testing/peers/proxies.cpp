/*
 * Starts tinyproxy and microsocks as child processes on a port from free_port. Tinyproxy's
 * configuration and log go into its own temporary folder. start_on_free_port calls the
 * program-specific start function with a candidate port and keeps the port only once that very
 * process listens on it.
 */
#include "peers/proxies.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "peers/net.hpp"

namespace qm::testing {

namespace {

// A port picked by free_port can be taken by someone else before the program binds it; retry.
template <class Start> std::uint16_t start_on_free_port(const std::string& listen, Start start) {
    // Up to five ports are tried. Each try waits up to wait_for_listener's default ten seconds,
    // but gives up at once if another process holds the port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = free_port(listen);
        if (wait_for_listener(start(port), listen, port)) return port;
    }
    throw std::runtime_error("cannot start a peer program on " + listen);
}

} // namespace

Tinyproxy::Tinyproxy(Options options) {
    port_ = start_on_free_port(options.listen, [&](std::uint16_t port) {
        // The config is rewritten on each try so its Port line matches the candidate. Lines from
        // options.config come after the fixed ones.
        const auto conf = dir_.path() / "tinyproxy.conf";
        std::ofstream out(conf);
        out << "Port " << port << "\nListen " << options.listen << "\nTimeout 30\n"
            << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\nLogLevel Info\n"
            << "MaxClients 200\nAllow 127.0.0.0/8\nDisableViaHeader Yes\n";
        for (const auto& line : options.config)
            out << line << "\n";
        out.close();
        // The previous attempt's child is dropped before a new one replaces it.
        process_.reset();
        process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            .argv = {"tinyproxy", "-d", "-c", conf.string()},
            .env = {},
            .output = dir_.path() / "tinyproxy.out",
            .stdin_text = std::nullopt,
        });
        return process_->pid();
    });
}

std::string Tinyproxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::log() const {
    std::ifstream in(dir_.path() / "tinyproxy.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Microsocks::Microsocks(Options options) {
    port_ = start_on_free_port(options.listen, [&](std::uint16_t port) {
        std::vector<std::string> argv = {"microsocks", "-i", options.listen, "-p",
                                         std::to_string(port)};
        // Credentials are passed only when a user is set.
        if (!options.user.empty()) {
            argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
        }
        process_.reset();
        process_ = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = argv});
        return process_->pid();
    });
}

} // namespace qm::testing

#pragma once
// Real proxy programs from Debian, started on loopback for one test and stopped with it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace qm::testing {

class Tinyproxy {
public:
    struct Options {
        std::string listen = "127.0.0.1";
        // Extra configuration lines, e.g. "BasicAuth alice s3cret", "Upstream http 127.0.0.1:9",
        // "Filter \"/path\"", "ConnectPort 443".
        std::vector<std::string> config;
    };
    Tinyproxy() : Tinyproxy(Options{}) {}
    explicit Tinyproxy(Options options);

    std::uint16_t port() const { return port_; }
    std::string url() const; // http://127.0.0.1:PORT
    std::string log() const;  // what it logged so far
    const std::filesystem::path& folder() const { return dir_.path(); }
    pid_t pid() const { return process_->pid(); } // for benchmarks that read its CPU and memory

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

class Microsocks {
public:
    struct Options {
        std::string listen = "127.0.0.1";
        std::string user, password; // empty: no authentication
    };
    Microsocks() : Microsocks(Options{}) {}
    explicit Microsocks(Options options);

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace qm::testing

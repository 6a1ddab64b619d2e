// qm-fake-service: the fake service web API on a loopback port, for trying the client
// without an account. Prints its base URL and serves until interrupted.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_service.hpp"

int main(int argc, char** argv) {
    std::uint16_t port = 18700;
    std::string address = "127.0.0.1";
    auto account = qm::testing::FakeAccount::seeded();
    // Run by hand, the check-ip page names the caller: through a key it shows the way out.
    account.public_ip.clear();
    std::vector<std::string> upstreams;
    std::string state_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--address" && i + 1 < argc) {
            address = argv[++i];
        } else if (arg == "--upstream" && i + 1 < argc) {
            // Local proxies, so that connected keys really relay; a change of IP moves a key on.
            upstreams.push_back(argv[++i]);
        } else if (arg == "--state" && i + 1 < argc) {
            // The account and its sessions outlive the run: the next one finds them there.
            state_file = argv[++i];
        } else if (arg == "--change-interval" && i + 1 < argc) {
            account.change_interval = std::chrono::seconds(std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: qm-fake-service [--address 127.0.0.1] [--port 18700]\n"
                         "                       [--upstream HOST:PORT]... [--change-interval "
                         "SECONDS]\n"
                         "                       [--state FILE]\n";
            return 2;
        }
    }
    if (!upstreams.empty()) {
        // The keys that have an upstream start on the first ones, one each while they last.
        std::size_t next = 0;
        for (auto& key : account.keys)
            if (!key.current_proxy.empty())
                key.current_proxy = upstreams[next++ % upstreams.size()];
        account.upstream_pool = upstreams;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // the server thread inherits the mask

    qm::testing::FakeService service(account, address, port);
    if (!state_file.empty()) {
        if (auto kept = service.keep_state(state_file); !kept) {
            std::cerr << "qm-fake-service: " << kept.error().message << "\n";
            return 1;
        }
    }
    std::cout << "fake service on " << service.base_url() << "\n"
              << "  sign in with the phone number " << account.phone << " and the code "
              << account.otp_code << ",\n"
              << "  or with the e-mail " << account.email << " and the password "
              << account.password << "\n"
              << "  user API key: " << account.api_key << "\n";
    if (!state_file.empty())
        std::cout << "  account and sessions kept in " << state_file << "\n";
    std::cout << "  run the client with QUILLMARK_API_BASE=" << service.base_url() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

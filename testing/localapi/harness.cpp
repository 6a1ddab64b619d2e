// qm-localapi-harness: the real local API server over the fake backend, for scripts and tests.
// Prints "127.0.0.1:<port> <token>" as its first line and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "localapi/localapi_log.hpp"

#include "fake_backend.hpp"
#include "localapi/router.hpp"
#include "localapi/server.hpp"
#include "redact/redact.hpp"

// Parses flags in one pass, so --fail may repeat and later flags override earlier ones. A flag
// missing its value reads an empty string: atoi turns that into 0, and an empty token gets a
// generated one.
int main(int argc, char** argv) {
    std::uint16_t port = 0;
    int threads = 1;
    std::string token;
    std::string fixture = "signed-in";
    qm::localapi::ServerLimits limits;
    std::vector<std::pair<std::string, qm::localapi::LocalApiError>> failures;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        // The default is 0; the printed line reads the actual port back from the server rather
        // than echoing this value.
        if (arg == "--port") port = static_cast<std::uint16_t>(std::atoi(next().c_str()));
        else if (arg == "--threads") threads = std::max(1, std::atoi(next().c_str()));
        else if (arg == "--token") token = next();
        else if (arg == "--fixture") fixture = next();
        else if (arg == "--fail") {
            // operation=STATUS:CODE, e.g. buy_keys=402:INSUFFICIENT_BALANCE
            const std::string rule = next();
            // The colon is searched only after the '=', so buy_keys=402:INSUFFICIENT_BALANCE
            // splits into operation buy_keys, status 402 from the text between the two marks, and
            // code INSUFFICIENT_BALANCE.
            const auto eq = rule.find('=');
            const auto colon = rule.find(':', eq);
            if (eq == std::string::npos || colon == std::string::npos) {
                std::cerr << "--fail wants operation=STATUS:CODE\n";
                return 2;
            }
            auto error = qm::localapi::LocalApiError::make(
                static_cast<std::uint16_t>(std::atoi(rule.substr(eq + 1, colon - eq - 1).c_str())),
                rule.substr(colon + 1), "Lỗi giả lập.");
            // A 429 also gets a retry_after of 42 and a fixed can_change_at, so clients see the
            // retry fields a rate-limit error carries.
            if (error.status == 429) {
                error.retry_after = 42;
                error.can_change_at = "2026-12-14T10:00:42+00:00";
            }
            // Kept until the backend exists. For a repeated operation the last rule wins, because
            // fail replaces the earlier error.
            failures.emplace_back(rule.substr(0, eq), std::move(error));
        } else if (arg == "--routes") {
            // The router's table, for tests that compare it with the document.
            qm::OrderedJson routes = qm::OrderedJson::array();
            // Exits before any server starts. It lists only operations that have an operationId,
            // in the router's order.
            for (const auto& route : qm::localapi::api_router().routes())
                for (const auto& op : route.operations)
                    if (!op.operation_id.empty())
                        routes.push_back({{"path", route.path},
                                          {"method", std::string(boost::beast::http::to_string(op.method))},
                                          {"operationId", op.operation_id}});
            std::cout << qm::dump_json(routes) << std::endl;
            return 0;
        } else if (arg == "--short-limits") {
            // Deadlines short enough for tests of stalled clients.
            limits.head = limits.body = std::chrono::milliseconds(1000);
            limits.idle = std::chrono::milliseconds(3000);
            limits.drain = std::chrono::milliseconds(500);
        } else {
            std::cerr << "usage: qm-localapi-harness [--port N] [--threads N] [--token T]\n"
                         "         [--fixture signed-in|signed-out|purchases|no-system-proxy] [--short-limits]\n"
                         "         [--fail operation=STATUS:CODE]... | --routes\n";
            return 2;
        }
    }
    if (token.empty()) token = qm::generate_api_token();
    // Log lines go to stderr: stdout carries the address line only.
    auto& log = qm::localapi_log();
    log.sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Any value of QM_HARNESS_QUIET, even an empty one, lowers the level to warnings.
    log.set_level(std::getenv("QM_HARNESS_QUIET") ? spdlog::level::warn : spdlog::level::info);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking SIGINT and SIGTERM before any thread exists keeps them off the worker threads, so
    // the sigwait below is the only place they are taken.
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // the runtime threads inherit the mask

    auto backend = std::make_shared<qm::testing::FakeBackend>();
    // An unknown fixture name leaves the signed-in defaults in place.
    if (fixture == "signed-out") backend->set_logged_in(false);
    if (fixture == "purchases") backend->set_purchases_allowed(true);
    if (fixture == "no-system-proxy") backend->set_system_proxy_supported(false);
    for (auto& [operation, error] : failures)
        backend->fail(operation, std::move(error));
    auto cache = std::make_shared<qm::localapi::TokenCache>(token);

    boost::asio::io_context io(threads);
    // The work guard keeps run from returning while the server has nothing to do.
    auto work = boost::asio::make_work_guard(io);
    auto server = qm::localapi::start_server(io.get_executor(), backend, cache, port, limits);
    if (!server) {
        std::cerr << "bind failed: " << server.error().message() << "\n";
        return 1;
    }
    // Printed only after the bind succeeded; endl flushes it, so a script reading stdout sees the
    // address at once.
    std::cout << "127.0.0.1:" << server->port() << " " << token << std::endl;

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&io] { io.run(); });
    int sig = 0;
    // Shutdown goes in this order: stop accepting, give open connections up to three seconds, then
    // release the work guard and stop the context so every run returns and the threads can be
    // joined.
    sigwait(&set, &sig);
    server->stop();
    server->wait_ended_for(std::chrono::seconds(3));
    work.reset();
    io.stop();
    for (auto& t : pool)
        t.join();
    return 0;
}

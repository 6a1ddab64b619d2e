// Drives the system proxy from a separate process, as the guardian and the recover mode do:
//   sysproxy_tool supported
//   sysproxy_tool apply <data-dir> <port> [bypass...]
//   sysproxy_tool apply-and-wait <data-dir> <port>     (prints "applied", then waits to be killed)
//   sysproxy_tool restore <data-dir>
//   sysproxy_tool hold-lock <lock-file>                 (creates <lock-file>.held, then waits)
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "sysproxy/process_lock.hpp"
#include "sysproxy/system_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"

namespace {

[[noreturn]] void wait_forever() {
    for (;;)
        ::pause();
}

int fail(const qm::SysProxyError& e) {
    std::printf("error: %s [%s]\n", e.display().c_str(), e.detail.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "supported") {
        auto store = qm::system_settings_store();
        if (store->supported())
            std::printf("supported\n");
        else
            std::printf("unsupported: %s\n",
                        static_cast<qm::UnsupportedSettingsStore&>(*store).reason().c_str());
        return 0;
    }
    if ((command == "apply" || command == "apply-and-wait") && argc >= 4) {
        qm::ProxyConfig config{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[3])), {}};
        for (int i = 4; i < argc; ++i)
            config.bypass.emplace_back(argv[i]);
        auto applied = qm::WindowsSystemProxy::create(argv[2])->apply(config);
        if (!applied) return fail(applied.error());
        std::printf("applied\n");
        std::fflush(stdout);
        if (command == "apply-and-wait") wait_forever();
        return 0;
    }
    if (command == "restore" && argc >= 3) {
        auto restored = qm::WindowsSystemProxy::create(argv[2])->restore();
        if (!restored) return fail(restored.error());
        std::printf("restored=%s\n", qm::dealt_with(*restored) ? "true" : "false");
        return 0;
    }
    if (command == "hold-lock" && argc >= 3) {
        auto lock = qm::ProcessLock::acquire(argv[2]);
        if (!lock) return fail(lock.error());
        std::ofstream(std::string(argv[2]) + ".held") << "held\n";
        wait_forever();
    }
    std::fprintf(stderr, "usage: sysproxy_tool supported|apply|apply-and-wait|restore|hold-lock\n");
    return 2;
}

#include "peers/temp_dir.hpp"

#include <chrono>
#include <stdexcept>
#include <stdlib.h>
#include <thread>

namespace qm::testing {

TempDir::TempDir() {
    char tmpl[] = "/tmp/qm-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // A program a test started may still write here as it ends (a daemon saving its state), so a
    // removal that met a new entry is tried again for a moment.
    std::error_code ec;
    for (int i = 0; i < 20; ++i) {
        std::filesystem::remove_all(path_, ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace qm::testing

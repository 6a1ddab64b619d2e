#include "peers/temp_dir.hpp"

#include <stdexcept>
#include <stdlib.h>

namespace qm::testing {

TempDir::TempDir() {
    char tmpl[] = "/tmp/qm-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace qm::testing

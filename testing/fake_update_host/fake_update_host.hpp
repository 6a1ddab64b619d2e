#pragma once
// A fake of the maker's update host: HTTPS on 127.0.0.1 with a certificate authority made at
// start, serving the release manifest and artifacts. Each path answers from a script: status,
// delay, no Content-Length (chunked), a wrong Content-Length, slow chunks, a cut mid-body
// (at once or after a silence), redirects. Unscripted paths answer 404. Every request is recorded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace qm::testing {

struct HostReply {
    unsigned status = 200;
    std::string content_type = "application/octet-stream";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};             // before the status line
    bool content_length = true;                     // false: chunked, the length never told
    std::optional<std::uint64_t> announced_length;  // a Content-Length other than the body's
    std::size_t chunk_size = 0;                     // > 0: the body written in pieces this size
    std::chrono::milliseconds chunk_delay{0};       // pause before every piece but the first
    std::optional<std::size_t> cut_after;           // the connection drops after these bytes
    std::chrono::milliseconds silent_before_cut{0}; // ...held open without a byte this long first

    static HostReply json(const Json& body);
    static HostReply file(std::string bytes);
    static HostReply redirect(std::string location, unsigned status = 302);
};

struct HostRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case

    std::optional<std::string> header(std::string_view lower_name) const;
};

class FakeUpdateHost {
public:
    static constexpr std::string_view kManifestPath = "/tai-app/latest.json";

    FakeUpdateHost();
    ~FakeUpdateHost();
    FakeUpdateHost(const FakeUpdateHost&) = delete;
    FakeUpdateHost& operator=(const FakeUpdateHost&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path) const; // https://127.0.0.1:PORT + path
    std::string manifest_url() const { return url(kManifestPath); }
    // The PEM file of the authority that signed the host's certificate.
    const std::filesystem::path& ca_file() const;

    // The next `times` requests for `path` get `reply` (times < 0: every request); a script for
    // a number of requests goes before one for good.
    void serve(std::string path, HostReply reply, int times = -1);
    void clear();

    std::vector<HostRequest> requests() const;
    std::size_t count(std::string_view path) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qm::testing

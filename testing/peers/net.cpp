/*
 * Helpers that let tests pick, hold and wait on IPv4 TCP ports. free_port probes candidate ports
 * by binding a socket and closing it at once. RefusingPort keeps a socket that is bound but never
 * listens. wait_for_port polls with plain connects. wait_for_listener reads the kernel's TCP table
 * for sockets listening on the port, then checks whether the given process holds one of them among
 * its file descriptors. make_address turns text into a sockaddr_in and throws on anything
 * inet_pton rejects.
 */
#include "peers/net.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm::testing {

namespace {

sockaddr_in make_address(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("bad IPv4 address " + address);
    return sa;
}

// Inodes of the IPv4 sockets listening on address:port, from the kernel's table.
std::set<unsigned long> listening_inodes(const std::string& address, std::uint16_t port) {
    // Only its s_addr is used; the table's hex address field is compared with it as the same
    // 32-bit value.
    const auto wanted = make_address(address, port);
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = local.find(':');
        // Lines for sockets that are not listening are skipped, as are lines whose local field has
        // no port.
        if (state != "0A" || colon == std::string::npos) continue; // 0A: LISTEN
        // The address is the raw s_addr in hex, the port in host order.
        const auto raw =
            static_cast<std::uint32_t>(std::strtoul(local.substr(0, colon).c_str(), nullptr, 16));
        // The port is plain hex, so port 8080 appears as 1F90.
        const auto local_port =
            static_cast<std::uint16_t>(std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16));
        if (raw == wanted.sin_addr.s_addr && local_port == port) inodes.insert(inode);
    }
    return inodes;
}

bool holds_socket(pid_t pid, const std::set<unsigned long>& inodes) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A socket descriptor links to text of the form socket:[INODE], which is matched against
        // each wanted inode.
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        for (const auto inode : inodes)
            if (target == "socket:[" + std::to_string(inode) + "]") return true;
    }
    return false;
}

} // namespace

std::uint16_t free_port(const std::string& address) {
    // Outside the kernel's ephemeral range: a port it picked a moment ago can go to another
    // test's server (bound to port 0) or client socket before our program binds it. Each process
    // starts its search elsewhere, so tests running side by side seldom try the same port.
    unsigned low = 32768, high = 60999;
    // If the file cannot be read, the defaults stay.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // With the default range 32768 to 60999, the search covers 61000 to 65535, a count of 4536.
    // When the range reaches 64000 or above, the ports from 10000 up to just below low are used
    // instead.
    const unsigned first = high < 64000 ? high + 1 : 10000;
    const unsigned count = high < 64000 ? 65536 - first : low - first;
    // Shared by every call in the process and seeded from the PID. A PID of 1000 gives 97000, and
    // 97000 % 4536 = 1744, so the first try is port 62744. Each later try moves one port on,
    // wrapping within the range.
    static std::atomic<unsigned> next = static_cast<unsigned>(::getpid()) * 97;
    for (unsigned tries = 0; tries < count; ++tries) {
        const auto port = static_cast<std::uint16_t>(first + next++ % count);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        auto sa = make_address(address, port);
        // With SO_REUSEADDR, a port left in TIME_WAIT counts as free. The socket is closed right
        // away, so the port is only known to be free at that moment.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port on " + address);
}

RefusingPort::RefusingPort(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a port; getsockname then reads back the one it chose.
    auto sa = make_address(address, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot bind " + address);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(fd_);
}

bool wait_for_port(const std::string& address, std::uint16_t port,
                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto sa = make_address(address, port);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Any accepted connection counts, whoever owns the listener.
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for_listener(pid_t pid, const std::string& address, std::uint16_t port,
                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto inodes = listening_inodes(address, port);
        // As soon as any listener exists, the answer is final: true only if pid holds it. An empty
        // table is checked again every 20 ms until the deadline.
        if (!inodes.empty()) return holds_socket(pid, inodes); // taken by someone else: give up
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace qm::testing

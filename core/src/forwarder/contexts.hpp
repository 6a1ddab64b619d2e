#pragma once
// The contexts that run a forwarder's connections, and how many each is running: the accept loop
// hands a new connection to the one running the fewest, the next in turn among equals, so that a
// context kept busy by a heavy tunnel is passed over while others are free. Internal to the
// forwarder module.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace qm::forwarder_detail {

class ConnectionContexts : public std::enable_shared_from_this<ConnectionContexts> {
public:
    // Counts one connection on its context until destroyed.
    class Lease {
    public:
        Lease() = default;
        explicit Lease(std::shared_ptr<std::atomic<std::uint32_t>> running)
            : running_(std::move(running)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept;
        ~Lease();

    private:
        std::shared_ptr<std::atomic<std::uint32_t>> running_;
    };

    struct Choice {
        boost::asio::any_io_executor executor;
        Lease lease;
    };

    // At least one executor.
    static std::shared_ptr<ConnectionContexts>
    make(std::vector<boost::asio::any_io_executor> executors);

    // Called by the accept loop alone.
    Choice choose();

private:
    struct Context {
        explicit Context(boost::asio::any_io_executor e)
            : executor(std::move(e)) {}
        boost::asio::any_io_executor executor;
        // Each on a cache line of its own: a different thread ends the connections of each.
        alignas(64) std::atomic<std::uint32_t> running{0};
    };

    explicit ConnectionContexts(std::vector<boost::asio::any_io_executor> executors);

    std::vector<std::unique_ptr<Context>> contexts_;
    std::size_t next_ = 0;
};

} // namespace qm::forwarder_detail

#pragma once
// The one-shot HTTP listener on 127.0.0.1 that the browser is sent back to after a sign-in.
// It serves one connection at a time: "/callback" ends the wait, any other request gets a 404,
// and a silent or broken connection is closed without an answer. A callback without a code gets
// the failure page at once; one with a code waits for the page until the sign-in has ended.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/api_error.hpp"
#include "util/result.hpp"

namespace qm::oauth {

namespace oauth_messages {
inline constexpr std::string_view kRefused = "Bạn đã huỷ đăng nhập Google.";
inline constexpr std::string_view kFailed = "Đăng nhập Google không thành công, vui lòng thử lại.";
} // namespace oauth_messages

// The most a request may bring before it is read as it stands.
inline constexpr std::size_t kCallbackReadLimit = 8192;

// A callback that brought a code: the browser waits on its connection for the page that says
// whether the sign-in went through.
class PendingCallback {
public:
    PendingCallback(std::string code, boost::asio::ip::tcp::socket socket)
        : code_(std::move(code))
        , socket_(std::move(socket)) {}

    const std::string& code() const { return code_; }

    // The page of the outcome, then the connection is closed. Failures to write are ignored.
    boost::asio::awaitable<void> answer(bool signed_in);

private:
    std::string code_;
    boost::asio::ip::tcp::socket socket_;
};

class LoopbackListener {
public:
    // Bound to 127.0.0.1 on a port the system picks; close-on-exec, like every socket it
    // accepts, so no program started meanwhile (the browser) inherits it. The error is the
    // system's text.
    static Result<LoopbackListener, std::string> open(boost::asio::any_io_executor executor);

    std::uint16_t port() const { return port_; }

    // Serves connections until a "/callback" arrives: its code with the browser's connection,
    // or an Http-kind error with the sign-in's message. A failure to accept ends it with a
    // Network-kind error. Each connection has `read_limit` to bring its request line.
    boost::asio::awaitable<Result<PendingCallback, ApiError>>
    next_code(std::chrono::steady_clock::duration read_limit);

    void close();

private:
    LoopbackListener(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::uint16_t port)
        : acceptor_(std::move(acceptor))
        , port_(port) {}

    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
};

} // namespace qm::oauth

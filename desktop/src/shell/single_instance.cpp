#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "logging/logging.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qm::shell {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("shell");
    return logger;
}

constexpr size_t kMaxMessage = 64 * 1024;
// How long a later copy keeps trying to reach the running one, and each try's limit.
constexpr auto kHandOverBudget = std::chrono::seconds(3);
constexpr auto kHandOverTimeout = std::chrono::seconds(1);
constexpr auto kRetryDelay = std::chrono::milliseconds(100);

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The socket's address. A path longer than an address holds (a deep home folder) is reached
// through a descriptor of its folder instead: the same file either way, so copies that reach it
// differently still meet.
class SocketAddress {
public:
    static Result<SocketAddress, Failure> of(const std::filesystem::path& path) {
        SocketAddress address;
        address.address_.sun_family = AF_UNIX;
        std::string text = path.native();
        if (text.size() >= sizeof address.address_.sun_path) {
            const auto folder = path.parent_path();
            address.folder_fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (address.folder_fd_ < 0)
                return fail(errno_text(("cannot open " + folder.string()).c_str()));
            text = "/proc/self/fd/" + std::to_string(address.folder_fd_) + "/" +
                   path.filename().string();
            if (text.size() >= sizeof address.address_.sun_path)
                return fail("socket name too long: " + path.filename().string());
        }
        std::memcpy(address.address_.sun_path, text.c_str(), text.size() + 1);
        return address;
    }

    SocketAddress(SocketAddress&& other) noexcept
        : address_(other.address_)
        , folder_fd_(std::exchange(other.folder_fd_, -1)) {}
    SocketAddress& operator=(SocketAddress&&) = delete;
    ~SocketAddress() {
        if (folder_fd_ >= 0) close(folder_fd_);
    }

    const sockaddr_un& get() const { return address_; }

private:
    SocketAddress() = default;

    sockaddr_un address_{};
    int folder_fd_ = -1; // kept open while the address is used
};

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Hands our command line to the running copy; true when it confirmed.
bool hand_over(const sockaddr_un& address, const std::string& message) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeout(fd, SO_SNDTIMEO, kHandOverTimeout);
    set_timeout(fd, SO_RCVTIMEO, kHandOverTimeout);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    for (size_t sent = 0; ok && sent < message.size();) {
        ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            ok = false;
        else
            sent += static_cast<size_t>(n);
    }
    if (ok) shutdown(fd, SHUT_WR);
    char ack = 0;
    ok = ok && recv(fd, &ack, 1, 0) == 1 && ack == '1';
    close(fd);
    return ok;
}

// What a one-shot helper holding the lock writes into the lock file (cleared when it lets go).
constexpr std::string_view kRecoveringMark = "recovering\n";

bool held_by_recovery(int lock_fd) {
    char text[32] = {};
    const ssize_t n = pread(lock_fd, text, sizeof text, 0);
    return n > 0 && std::string_view(text, static_cast<size_t>(n)) == kRecoveringMark;
}

Result<int, Failure> open_listener(const sockaddr_un& address) {
    unlink(address.sun_path); // left by a copy that crashed: the lock says nobody runs
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("socket"));
    // Only this user may talk to us; the folder is private too.
    mode_t old_mask = umask(0177);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(old_mask);
    if (bound != 0 || listen(fd, 8) != 0) {
        auto error = errno_text("bind");
        close(fd);
        return fail(error);
    }
    return fd;
}

std::optional<SecondInstance> read_second_instance(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        logs().warn("single instance: refused a connection from another user");
        return std::nullopt;
    }
    set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(2));
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxMessage) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > kMaxMessage) return std::nullopt;
    auto message = parse_json(text);
    if (!message || !message->is_object()) return std::nullopt;
    auto args = message->find("args");
    auto cwd = message->find("cwd");
    if (args == message->end() || !args->is_array() || cwd == message->end() || !cwd->is_string())
        return std::nullopt;
    SecondInstance second;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        second.args.push_back(arg.get<std::string>());
    }
    second.cwd = cwd->get<std::string>();
    return second;
}

} // namespace

std::filesystem::path runtime_folder(const std::filesystem::path& fallback) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    return fallback;
}

Result<std::unique_ptr<SingleInstance>, Failure>
SingleInstance::acquire(const std::filesystem::path& folder, std::string_view name,
                        const std::vector<std::string>& args, const std::string& cwd,
                        std::string* why_ending, std::chrono::milliseconds recovery_wait) {
    const auto lock_path = folder / (std::string(name) + ".lock");
    const auto socket_path = folder / (std::string(name) + ".sock");
    auto address = SocketAddress::of(socket_path);
    if (!address) return std::unexpected(address.error());
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail(errno_text(("cannot open " + lock_path.string()).c_str()));
    const std::string message = dump_json(Json{{"args", args}, {"cwd", cwd}});

    // The running copy may be between taking the lock and opening its socket, or just ending:
    // try both sides a few times.
    const auto started = std::chrono::steady_clock::now();
    auto deadline = started + kHandOverBudget;
    bool recovering = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            (void)!ftruncate(lock_fd, 0); // a helper's mark left by a crash
            auto listen_fd = open_listener(address->get());
            if (!listen_fd) {
                close(lock_fd);
                return std::unexpected(listen_fd.error());
            }
            int wake[2];
            if (pipe2(wake, O_CLOEXEC) != 0) {
                auto error = errno_text("pipe");
                close(*listen_fd);
                unlink(socket_path.c_str());
                close(lock_fd);
                return fail(error);
            }
            auto guard = std::unique_ptr<SingleInstance>(
                new SingleInstance(lock_fd, *listen_fd, wake[0], wake[1], socket_path));
            // Later copies get their answer at once, however long our own start takes; what
            // they hand over waits for `listen`.
            guard->listener_ = std::thread([running = guard.get()] { running->serve(); });
            return guard;
        }
        if (errno != EWOULDBLOCK) {
            auto error = errno_text(("cannot lock " + lock_path.string()).c_str());
            close(lock_fd);
            return fail(error);
        }
        if (hand_over(address->get(), message)) {
            close(lock_fd);
            return nullptr;
        }
        // The logon's recovery gives the proxy setting back first; this copy starts once it
        // is done, however long the settings take to answer, up to a limit: a hung helper must
        // not hold every start up without a word.
        recovering = held_by_recovery(lock_fd);
        if (recovering)
            deadline = std::min(std::chrono::steady_clock::now() + kHandOverBudget,
                                started + recovery_wait);
        std::this_thread::sleep_for(kRetryDelay);
    }
    close(lock_fd);
    if (why_ending) {
        if (recovering)
            *why_ending = "the network recovery still holds " + lock_path.string() + " after " +
                          duration_text(recovery_wait);
        else // a copy runs but took nothing: a second window would fight it for the same ports
            *why_ending = "another copy holds " + lock_path.string() + " but does not answer";
    }
    return nullptr;
}

std::unique_ptr<SingleInstance> SingleInstance::try_hold(const std::filesystem::path& folder,
                                                         std::string_view name) {
    const auto lock_path = folder / (std::string(name) + ".lock");
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // No lock file can be made there, so no copy can hold one either.
    if (lock_fd < 0) return std::unique_ptr<SingleInstance>(new SingleInstance(-1, -1, -1, -1, {}));
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        return nullptr;
    }
    // Tells a copy started meanwhile to wait for us rather than give up.
    if (ftruncate(lock_fd, 0) == 0)
        (void)!pwrite(lock_fd, kRecoveringMark.data(), kRecoveringMark.size(), 0);
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, -1, -1, -1, {}));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_read, int wake_write,
                               std::filesystem::path socket_path)
    : lock_fd_(lock_fd)
    , listen_fd_(listen_fd)
    , wake_read_(wake_read)
    , wake_write_(wake_write)
    , socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
    release();
}

// What the wake pipe says to the listener.
constexpr char kWakeListen = 'l';
constexpr char kWakeStop = 'x';

void SingleInstance::listen(std::function<void(SecondInstance)> on_second) {
    if (listen_fd_ < 0) return;
    {
        std::lock_guard lock(mutex_);
        if (on_second_) return;
        on_second_ = std::move(on_second);
    }
    // The hand-overs kept so far go out on the listener's thread, as every later one does.
    (void)!write(wake_write_, &kWakeListen, 1);
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) {
            char wake = kWakeStop;
            if (read(wake_read_, &wake, 1) != 1 || wake != kWakeListen) return;
            deliver(std::nullopt);
            continue;
        }
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto second = read_second_instance(fd);
        // The answer says it reached us: acted on now, or once we listen.
        if (second) (void)!send(fd, "1", 1, MSG_NOSIGNAL);
        close(fd);
        if (second) deliver(std::move(second));
    }
}

void SingleInstance::deliver(std::optional<SecondInstance> second) {
    std::function<void(SecondInstance)> handler;
    std::vector<SecondInstance> due;
    {
        std::lock_guard lock(mutex_);
        if (second) kept_.push_back(std::move(*second));
        if (!on_second_) return;
        handler = on_second_;
        due.swap(kept_);
    }
    for (auto& one : due) {
        // An escaping exception would end the program; the next copy must still get through.
        try {
            handler(std::move(one));
        } catch (const std::exception& error) {
            logs().error("single instance: handling a later copy failed: {}", error.what());
        } catch (...) {
            logs().error("single instance: handling a later copy failed");
        }
    }
}

void SingleInstance::stop_listening() {
    if (listen_fd_ < 0) return;
    (void)!write(wake_write_, &kWakeStop, 1);
    if (listener_.joinable()) listener_.join();
    unlink(socket_path_.c_str());
    close(listen_fd_);
    close(wake_read_);
    close(wake_write_);
    listen_fd_ = wake_read_ = wake_write_ = -1;
}

void SingleInstance::release() {
    if (lock_fd_ < 0) return;
    stop_listening();
    (void)!ftruncate(lock_fd_, 0); // no mark outlives its holder
    close(lock_fd_);               // drops the lock
    lock_fd_ = -1;
}

} // namespace qm::shell

#include "web/StationServer.h"

#include "web/Assets.h"

#include "platform/Error.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kCookieName = "upk_token";
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

thread_local std::uint64_t tConnection = 0;
constexpr auto kStreamPace = std::chrono::milliseconds(50);  // the connection the pool's thread is serving

bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void SendAndClose(int sock, const char* status)
{
    const std::string reply = std::string("HTTP/1.1 ") + status +
                              "\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 5\r\n\r\n";
    (void)::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace

// Every connection's socket, so that one whose request does not arrive in time, or every one when
// the server stops, is shut down from outside the thread blocked on it. It holds a duplicate of
// each descriptor: the pool's thread closes its own, and a number reused meanwhile is never hit.
class TConnectionGuard {
public:
    // The gate keeps the head's time itself and answers 408; the guard's limit is for the whole.
    explicit TConnectionGuard(std::chrono::seconds limit) : FLimit(2 * limit), FThread([this] { Watch(); }) {}
    ~TConnectionGuard()
    {
        {
            std::lock_guard lock(FLock);
            FEnding = true;
        }
        FChanged.notify_all();
        FThread.join();
        for (auto& [id, connection] : FConnections)
            ::close(connection.Fd);
    }

    std::uint64_t Register(int sock)
    {
        std::lock_guard lock(FLock);
        const int fd = ::dup(sock);
        const std::uint64_t id = ++FNext;
        FConnections[id] = {fd, TClock::now() + FLimit, false};
        if (FStopping && fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        FChanged.notify_all();
        return id;
    }
    // A stream lives as long as its client reads it.
    void Exempt(std::uint64_t id)
    {
        std::lock_guard lock(FLock);
        if (auto found = FConnections.find(id); found != FConnections.end())
            found->second.Stream = true;
    }
    void Unregister(std::uint64_t id)
    {
        std::lock_guard lock(FLock);
        if (auto found = FConnections.find(id); found != FConnections.end()) {
            if (found->second.Fd >= 0)
                ::close(found->second.Fd);
            FConnections.erase(found);
        }
    }
    void ShutdownAll()
    {
        std::lock_guard lock(FLock);
        FStopping = true;
        for (auto& [id, connection] : FConnections)
            if (connection.Fd >= 0)
                ::shutdown(connection.Fd, SHUT_RDWR);
    }

private:
    struct TEntry {
        int Fd;
        TClock::time_point Deadline;
        bool Stream;
        bool Expired = false;
    };

    void Watch()
    {
        std::unique_lock lock(FLock);
        while (!FEnding) {
            auto next = TClock::time_point::max();
            const auto now = TClock::now();
            for (auto& [id, connection] : FConnections) {
                if (connection.Stream || connection.Expired)
                    continue;
                if (connection.Deadline <= now) {
                    connection.Expired = true;
                    if (connection.Fd >= 0)
                        ::shutdown(connection.Fd, SHUT_RDWR);
                } else {
                    next = std::min(next, connection.Deadline);
                }
            }
            if (next == TClock::time_point::max())
                FChanged.wait(lock);
            else
                FChanged.wait_until(lock, next);
        }
    }

    const std::chrono::seconds FLimit;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<std::uint64_t, TEntry> FConnections;
    std::uint64_t FNext = 0;
    bool FStopping = false;
    bool FEnding = false;
    std::thread FThread;  // last: starts once the rest is there
};

// httplib serves one connection in a private step of its server; a server of our own reaches it
// there, through the one way C++ leaves to name a private member (an explicit instantiation).
using TProcessStep = bool (httplib::Server::*)(socket_t);
struct TProcessStepTag {
    friend TProcessStep ProcessStep(TProcessStepTag);
};
template <TProcessStep Step>
struct TProcessStepOf {
    friend TProcessStep ProcessStep(TProcessStepTag) { return Step; }
};
template struct TProcessStepOf<&httplib::Server::process_and_close_socket>;

// Its own socket likewise: httplib closes it only for a server that listened.
using TServerSocket = std::atomic<socket_t> httplib::Server::*;
struct TServerSocketTag {
    friend TServerSocket ServerSocket(TServerSocketTag);
};
template <TServerSocket Socket>
struct TServerSocketOf {
    friend TServerSocket ServerSocket(TServerSocketTag) { return Socket; }
};
template struct TServerSocketOf<&httplib::Server::svr_sock_>;

// The listening server, with a gate in front of each connection: the request's head must be in,
// within the size limit, before httplib reads it (a header without end is refused, never buffered),
// and the guard ends a connection whose request takes too long. Past the gate the connection is
// httplib's: `inner`, a server that never listens, holds the routes and reads the request.
class TGuardedServer : public httplib::Server {
public:
    TGuardedServer(TConnectionGuard& guard, const TServeLimits& limits, httplib::Server& inner)
        : FGuard(guard), FLimits(limits), FInner(inner)
    {
    }

protected:
    bool process_and_close_socket(socket_t sock) override
    {
        const std::uint64_t id = FGuard.Register(sock);
        const char* refused = HeadArrives(sock);
        if (refused) {
            FGuard.Unregister(id);
            SendAndClose(sock, refused);
            return false;
        }
        tConnection = id;
        const bool ok = (FInner.*ProcessStep(TProcessStepTag{}))(sock);
        tConnection = 0;
        FGuard.Unregister(id);
        return ok;
    }

private:
    // Waits, without taking anything from the socket, until the head's blank line has arrived:
    // nothing, or the status line of the refusal.
    const char* HeadArrives(int sock)
    {
        const auto deadline = TClock::now() + std::chrono::seconds(FLimits.RequestSeconds);
        std::string seen(FLimits.MaxHead, '\0');
        int lowWater = 1;
        for (;;) {
            ::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
            pollfd entry{sock, POLLIN | POLLRDHUP, 0};
            int ready = 0;
            do {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
                ready = left <= 0 ? 0 : ::poll(&entry, 1, static_cast<int>(left));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0)
                return "408 Request Timeout";
            if (ready < 0)
                return "400 Bad Request";
            const ssize_t got = ::recv(sock, seen.data(), seen.size(), MSG_PEEK);
            if (got <= 0)
                return "400 Bad Request";
            if (std::string_view(seen.data(), static_cast<std::size_t>(got)).find("\r\n\r\n") != std::string_view::npos)
                break;
            if (static_cast<std::size_t>(got) >= FLimits.MaxHead)
                return "431 Request Header Fields Too Large";
            if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR))
                return "400 Bad Request";
            lowWater = static_cast<int>(got) + 1;
        }
        lowWater = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        return nullptr;
    }

    TConnectionGuard& FGuard;
    const TServeLimits& FLimits;
    httplib::Server& FInner;
};

class TStationServer::TImpl {
public:
    TImpl(const TServeAddress& address, std::string token, TEventHub& hub, TServeLimits limits)
        : FAddress(address), FToken(std::move(token)), FHub(hub), FLimits(limits),
          FGuard(std::chrono::seconds(limits.RequestSeconds)), FListener(FGuard, FLimits, FServer)
    {
        // Not httplib's SO_REUSEPORT: a second station on the same port is refused, not given half the browsers.
        const auto reuseAddress = [](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        };
        FListener.set_socket_options(reuseAddress);
        FServer.set_socket_options(reuseAddress);
        const int threads = FLimits.Threads;
        FListener.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
        FServer.set_keep_alive_max_count(1);
        FServer.set_read_timeout(FLimits.RequestSeconds);
        FServer.set_write_timeout(FLimits.WriteSeconds);
        FServer.set_payload_max_length(FLimits.MaxBody);
        FServer.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
        Routes();
        // httplib serves a connection only while its server has a socket of its own: the inner one
        // gets one on loopback that it never accepts on.
        if (FServer.bind_to_any_port("127.0.0.1") <= 0)
            throw EError(FAddress.Text() + ": no loopback socket for the server: " + std::strerror(errno));
        errno = 0;
        if (FAddress.Port == 0) {
            FPort = FListener.bind_to_any_port(FAddress.Host);
            if (FPort < 0)
                FPort = 0;
        } else if (FListener.bind_to_port(FAddress.Host, FAddress.Port)) {
            FPort = FAddress.Port;
        }
        if (FPort == 0) {
            const int code = errno;
            ::close((FServer.*ServerSocket(TServerSocketTag{})).exchange(INVALID_SOCKET));
            throw EError(FAddress.Text() + ": " + (code != 0 ? std::strerror(code) : "cannot listen there"));
        }
        FThread = std::thread([this] { FListener.listen_after_bind(); });
    }

    // Streams told to end, nothing more accepted, every connection cut short, the pool joined.
    ~TImpl()
    {
        FHub.Close();
        FListener.stop();
        const socket_t inner = (FServer.*ServerSocket(TServerSocketTag{})).exchange(INVALID_SOCKET);
        FGuard.ShutdownAll();
        FThread.join();
        ::close(inner);
    }

    int Port() const { return FPort; }
    int Streams() const { return FStreams; }

private:
    // Security headers on every answer; the Host checked, where no token guards the page, against
    // pages of other sites reaching the loopback server by a name of their own; the token checked.
    httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res)
    {
        res.set_header("Content-Security-Policy", kSecurityPolicy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-store");
        using enum httplib::Server::HandlerResponse;
        if (FToken.empty()) {
            const std::string host = req.get_header_value("Host");
            std::string port(1, ':');
            port.append(std::to_string(FPort));
            bool known = false;
            for (const std::string& name :
                 {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), FAddress.Host})
                known = known || host == name + port;
            if (!known) {
                res.status = 421;
                res.set_content("this server answers only to its loopback address\n", "text/plain");
                return Handled;
            }
            return Unhandled;
        }
        if (req.path == "/login" || req.path == "/style.css" || Authorized(req))
            return Unhandled;
        if (req.path == "/" && req.method == "GET") {
            res.status = 303;
            res.set_header("Location", "/login");
            return Handled;
        }
        res.status = 401;
        if (req.path == "/metrics")
            res.set_header("WWW-Authenticate", "Bearer");
        res.set_content("a token is needed\n", "text/plain");
        return Handled;
    }

    bool Authorized(const httplib::Request& req) const
    {
        const std::string bearer = req.get_header_value("Authorization");
        if (bearer.rfind("Bearer ", 0) == 0 && SameSecret(bearer.substr(7), FToken))
            return true;
        const std::string cookies = req.get_header_value("Cookie");
        const std::string prefix = std::string(kCookieName) + "=";
        std::size_t at = 0;
        while (at < cookies.size()) {
            std::size_t end = cookies.find(';', at);
            if (end == std::string::npos)
                end = cookies.size();
            std::string_view pair(cookies.data() + at, end - at);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            if (pair.substr(0, prefix.size()) == prefix && SameSecret(std::string(pair.substr(prefix.size())), FToken))
                return true;
            at = end + 1;
        }
        return false;
    }

    void Routes()
    {
        const auto asset = [this](const char* path, const TAsset& content) {
            FServer.Get(path, [&content](const httplib::Request&, httplib::Response& res) {
                res.set_content(content.Text, content.Type);
            });
        };
        asset("/", IndexAsset());
        asset("/app.js", ScriptAsset());
        asset("/style.css", StyleAsset());
        FServer.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(FHub.State(), "application/json");
        });
        FServer.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(FHub.Metrics(), "text/plain; version=0.0.4; charset=utf-8");
        });
        FServer.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(LoginAsset().Text, LoginAsset().Type);
        });
        FServer.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
        FServer.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
    }

    void Login(const httplib::Request& req, httplib::Response& res)
    {
        // A form posted from another site's page is not this operator's.
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "null" && origin != "http://" + req.get_header_value("Host")) {
            res.status = 403;
            res.set_content("the login comes from another site\n", "text/plain");
            return;
        }
        if (!SameSecret(req.get_param_value("token"), FToken)) {
            res.status = 401;
            res.set_content(LoginAsset().Text, LoginAsset().Type);
            return;
        }
        res.status = 303;
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + FToken + "; HttpOnly; SameSite=Strict; Path=/");
        res.set_header("Location", "/");
    }

    struct TStreamSlot {
        explicit TStreamSlot(std::atomic<int>& count) : Count(count) {}
        ~TStreamSlot() { --Count; }
        std::atomic<int>& Count;
    };

    void Events(const httplib::Request& req, httplib::Response& res)
    {
        // Where the stream begins: after the id the browser last saw, after the state the page
        // loaded (?after=), or now. An id of another server's run begins with a reset.
        std::uint64_t cursor = FHub.LastId();
        bool reset = false;
        std::string from = req.get_header_value("Last-Event-ID");
        if (from.empty())
            from = req.get_param_value("after");
        if (!from.empty()) {
            const std::optional<std::uint64_t> id = FHub.ParseId(from);
            reset = !id || *id > cursor;
            if (id && *id <= cursor)
                cursor = *id;
        }
        if (++FStreams > FLimits.MaxStreams) {
            --FStreams;
            res.status = 503;
            res.set_header("Retry-After", "5");
            res.set_content("too many clients of the station page\n", "text/plain");
            return;
        }
        auto slot = std::make_shared<TStreamSlot>(FStreams);
        FGuard.Exempt(tConnection);
        auto started = std::make_shared<bool>(false);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream", [this, slot, started, cursor, reset](std::size_t, httplib::DataSink& sink) mutable {
                std::string out;
                if (!*started) {
                    *started = true;
                    out = "retry: 2000\n\n";
                    if (reset)
                        out += "id: " + FHub.IdText(cursor) + "\nevent: reset\ndata: {}\n\n";
                    return sink.write(out.data(), out.size());
                }
                // At most one write every kStreamPace: what comes meanwhile goes out together.
                if (FHub.WaitForClose(kStreamPace)) {
                    sink.done();
                    return true;
                }
                std::vector<THubEvent> events;
                switch (FHub.Read(cursor, events, std::chrono::seconds(FLimits.HeartbeatSeconds))) {
                case THubRead::Events:
                    for (const THubEvent& event : events)
                        out += "id: " + FHub.IdText(event.Id) + "\nevent: " + event.Type + "\ndata: " + event.Data +
                               "\n\n";
                    cursor = events.back().Id;
                    break;
                case THubRead::Lost:
                    // Fallen behind the buffer: the page reloads the state rather than miss events.
                    cursor = FHub.LastId();
                    out = "id: " + FHub.IdText(cursor) + "\nevent: reset\ndata: {}\n\n";
                    break;
                case THubRead::Timeout:
                    out = ":\n\n";
                    break;
                case THubRead::Closed:
                    sink.done();
                    return true;
                }
                return sink.write(out.data(), out.size());
            });
    }

    const TServeAddress FAddress;
    const std::string FToken;
    TEventHub& FHub;
    const TServeLimits FLimits;
    TConnectionGuard FGuard;
    httplib::Server FServer;
    TGuardedServer FListener;
    int FPort = 0;
    std::atomic<int> FStreams{0};
    std::thread FThread;
};

TStationServer::TStationServer(const TServeAddress& address, std::string token, TEventHub& hub, TServeLimits limits)
    : FImpl(std::make_unique<TImpl>(address, std::move(token), hub, limits))
{
}

TStationServer::~TStationServer() = default;

int TStationServer::Port() const
{
    return FImpl->Port();
}

int TStationServer::Streams() const
{
    return FImpl->Streams();
}

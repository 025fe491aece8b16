#include "web/StationServer.h"

#include "web/Assets.h"
#include "web/Listen.h"

#include "platform/Error.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kCookieName = "upk_token";
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// A stream is written at most this often: what comes meanwhile goes out together.
constexpr auto kStreamPace = std::chrono::milliseconds(50);
// Bytes of events one stream write takes at most; the rest follows at the next pace.
constexpr std::size_t kStreamBatch = 256 * 1024;
// After a refusal, the rest of the request is read (and dropped) for this long before the socket
// closes, so that the refusal is not lost to a reset by unread bytes.
constexpr auto kLinger = std::chrono::seconds(2);
// A stopping server's streams get this long to take the events still due to them.
constexpr auto kDrainGrace = std::chrono::seconds(1);

// A socket's error as the rest of the program words it: the system's own text in UTF-8; a port in
// use in the same words everywhere (Windows has none for it under wine).
std::string ErrorText(const TErrorCode& error)
{
    if (error == asio::error::address_in_use)
        return "Address already in use";
    if (error.category() == boost::system::system_category())
        return SysErrorMessage(error.value());
    return error.message();
}

std::string Str(beast::string_view text)
{
    return std::string(text.data(), text.size());
}

bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One value of an application/x-www-form-urlencoded text (a query, or a form's body).
std::string FormValue(std::string_view form, std::string_view name)
{
    while (!form.empty()) {
        const std::size_t end = std::min(form.find('&'), form.size());
        const std::string_view pair = form.substr(0, end);
        form.remove_prefix(std::min(end + 1, form.size()));
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) != name)
            continue;
        const std::string_view coded = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::string value;
        for (std::size_t i = 0; i < coded.size(); ++i) {
            if (coded[i] == '+') {
                value += ' ';
            } else if (coded[i] == '%' && i + 2 < coded.size() && HexDigit(coded[i + 1]) >= 0 &&
                       HexDigit(coded[i + 2]) >= 0) {
                value += static_cast<char>(HexDigit(coded[i + 1]) * 16 + HexDigit(coded[i + 2]));
                i += 2;
            } else {
                value += coded[i];
            }
        }
        return value;
    }
    return {};
}

}  // namespace

class TConnection;

class TStationServer::TImpl {
public:
    TImpl(const TServeAddress& address, std::string token, TEventHub& hub, TServeLimits limits);
    // Nothing more accepted, the streams given a moment for what is due to them, every connection
    // closed, the thread joined.
    ~TImpl();

    int Port() const { return FPort; }
    int Streams() const { return FStreams; }
    int Connections() const { return FOpen; }

private:
    friend class TConnection;
    using TRequest = http::request<http::string_body>;
    using TResponse = http::response<http::string_body>;

    void Accept();
    void Drain();
    void Stop();
    void Gone();  // a connection has ended
    void Wake();
    void PaceStreams();
    void Heartbeat();

    TResponse Answer(unsigned status, std::string body = {}, const char* type = "text/plain; charset=utf-8") const;
    // The answer to a request, or nothing for a stream, which the connection then serves.
    std::optional<TResponse> Route(const TRequest& request, TConnection& connection);
    std::optional<TResponse> Admit(const TRequest& request, const std::string& path) const;
    bool Authorized(const TRequest& request) const;
    TResponse Login(const TRequest& request) const;
    std::optional<TResponse> Events(const TRequest& request, const std::string& query, TConnection& connection);

    const TServeAddress FAddress;
    const std::string FToken;
    TEventHub& FHub;
    const TServeLimits FLimits;
    // The members below belong to the server's thread, but for the counters read from outside.
    asio::io_context FIo{1};
    tcp::acceptor FAcceptor{FIo};
    asio::steady_timer FPace{FIo};
    asio::steady_timer FBeat{FIo};
    asio::steady_timer FGrace{FIo};
    bool FPacing = false;
    bool FDraining = false;  // nothing more accepted or paced; the streams write what is left
    std::list<std::weak_ptr<TConnection>> FAll;
    std::atomic<int> FOpen{0};
    std::atomic<int> FStreams{0};
    int FPort = 0;
    std::thread FThread;
};

// One client's connection: its request read within the limits, then one answer, or the event
// stream for as long as the client reads it. Lives on the server's thread, held by its own
// operations under way; when the last one ends, it closes.
class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    TConnection(TStationServer::TImpl& server, tcp::socket socket)
        : FServer(server), FSocket(std::move(socket)), FTimer(FServer.FIo), FBuffer(server.FLimits.MaxHead + server.FLimits.MaxBody + 4096)
    {
        ++FServer.FOpen;
    }
    ~TConnection()
    {
        if (FStream)
            --FServer.FStreams;
        --FServer.FOpen;
        FServer.FAll.erase(FEntry);
        FServer.Gone();
    }

    void Start(std::list<std::weak_ptr<TConnection>>::iterator entry, bool admitted)
    {
        FEntry = entry;
        if (!admitted) {
            Refuse(FServer.Answer(503, "too many clients of the station page\n"));
            return;
        }
        FParser.emplace();
        FParser->header_limit(static_cast<std::uint32_t>(FServer.FLimits.MaxHead));
        FParser->body_limit(FServer.FLimits.MaxBody);
        Deadline(std::chrono::seconds(FServer.FLimits.RequestSeconds));
        http::async_read(FSocket, FBuffer, *FParser, [self = shared_from_this()](TErrorCode error, std::size_t) {
            self->Read(error);
        });
    }

    // The stream begins after event `cursor`, with a reset first when the browser's id is unknown.
    void BeginStream(std::uint64_t cursor, bool reset)
    {
        FStream = true;
        ++FServer.FStreams;
        FCursor = cursor;
        FHead.emplace(http::status::ok, 11);
        http::response<http::empty_body>& head = *FHead;
        head.set(http::field::content_type, "text/event-stream");
        SecurityHeaders(head);
        head.set("X-Accel-Buffering", "no");
        head.keep_alive(false);
        FHeadWriter.emplace(head);
        FWriting = true;  // the head, then FOut
        FOut = "retry: 2000\n\n";
        if (reset)
            FOut += "id: " + FServer.FHub.IdText(cursor) + "\nevent: reset\ndata: {}\n\n";
        Deadline(std::chrono::seconds(FServer.FLimits.WriteSeconds));
        http::async_write_header(FSocket, *FHeadWriter, [self = shared_from_this()](TErrorCode error, std::size_t) {
            if (self->Ended(error))
                return;
            self->Send();
        });
        // The read under way holds the stream between writes, and tells when its client has gone.
        Discard();
    }

    // Writes what the hub has after the cursor, unless a write is under way.
    void Pump()
    {
        if (!FStream || FWriting || FClosed)
            return;
        std::vector<THubEvent> events;
        switch (FServer.FHub.Read(FCursor, events, std::chrono::milliseconds(0), 1024, kStreamBatch)) {
        case THubRead::Events:
            for (const THubEvent& event : events)
                FOut += "id: " + FServer.FHub.IdText(event.Id) + "\nevent: " + event.Type + "\ndata: " + event.Data +
                        "\n\n";
            FCursor = events.back().Id;
            break;
        case THubRead::Lost:
            // Fallen behind the buffer: the page reloads the state rather than miss events.
            FCursor = FServer.FHub.LastId();
            FOut = "id: " + FServer.FHub.IdText(FCursor) + "\nevent: reset\ndata: {}\n\n";
            break;
        case THubRead::Timeout:
            return;
        case THubRead::Closed:
            Close();
            return;
        }
        Send();
    }

    // The server is stopping: a stream writes what is left and ends; anything else ends now.
    void Drain()
    {
        if (!FStream)
            return Close();
        if (!FWriting && FServer.FHub.LastId() <= FCursor)
            return Close();
        Pump();
    }

    // A comment on a stream that has said nothing for a while, so that proxies keep it open.
    void Beat(TClock::time_point quietSince)
    {
        if (!FStream || FWriting || FClosed || FLastWrite > quietSince)
            return;
        FOut = ":\n\n";
        Send();
    }

    void Close()
    {
        if (FClosed)
            return;
        FClosed = true;
        TErrorCode ignored;
        FTimer.cancel();
        FSocket.shutdown(tcp::socket::shutdown_both, ignored);
        FSocket.close(ignored);
    }

private:
    template <typename TMessage>
    static void SecurityHeaders(TMessage& message)
    {
        message.set("Content-Security-Policy", kSecurityPolicy);
        message.set("X-Content-Type-Options", "nosniff");
        message.set("Referrer-Policy", "no-referrer");
        message.set(http::field::cache_control, "no-store");
    }

    // Arms the one timer of the connection: reading the request, or one write, must end by then.
    void Deadline(std::chrono::seconds limit)
    {
        FTimer.expires_after(limit);
        FTimer.async_wait([self = shared_from_this()](TErrorCode error) {
            if (error || self->FClosed)
                return;
            self->FTimedOut = true;
            TErrorCode ignored;
            self->FSocket.cancel(ignored);
        });
    }

    bool Ended(TErrorCode error)
    {
        if (!error && !FClosed)
            return false;
        Close();
        return true;
    }

    void Read(TErrorCode error)
    {
        FTimer.cancel();
        if (FClosed)
            return;
        if (FTimedOut)
            return Refuse(FServer.Answer(408, "the request took too long\n"));
        if (error == http::error::header_limit || (error == http::error::buffer_overflow && !FParser->is_header_done()))
            return Refuse(FServer.Answer(431, "the request's head is too large\n"));
        if (error == http::error::body_limit || error == http::error::buffer_overflow)
            return Refuse(FServer.Answer(413, "the request's body is too large\n"));
        if (error == http::error::end_of_stream || error == asio::error::connection_reset || error == asio::error::eof)
            return Close();
        if (error)
            return Refuse(FServer.Answer(400, "the request is not one this server reads\n"));
        const http::request<http::string_body> request = FParser->release();
        std::optional<TStationServer::TImpl::TResponse> answer = FServer.Route(request, *this);
        if (answer)
            Reply(std::move(*answer), false);
    }

    void Reply(TStationServer::TImpl::TResponse answer, bool linger)
    {
        SecurityHeaders(answer);
        answer.keep_alive(false);
        answer.prepare_payload();
        FAnswer.emplace(std::move(answer));
        Deadline(std::chrono::seconds(FServer.FLimits.WriteSeconds));
        http::async_write(FSocket, *FAnswer, [self = shared_from_this(), linger](TErrorCode error, std::size_t) {
            self->FTimer.cancel();
            if (self->Ended(error))
                return;
            if (linger)
                self->Linger();
            else
                self->Close();
        });
    }

    void Refuse(TStationServer::TImpl::TResponse answer)
    {
        answer.set(http::field::retry_after, "5");
        Reply(std::move(answer), true);
    }

    // Nothing more is sent; what the client still sends is read and dropped, for a short while.
    void Linger()
    {
        TErrorCode ignored;
        FSocket.shutdown(tcp::socket::shutdown_send, ignored);
        FTimedOut = false;
        FTimer.expires_after(kLinger);
        FTimer.async_wait([self = shared_from_this()](TErrorCode error) {
            if (!error)
                self->Close();
        });
        Discard();
    }

    // Reads and drops what the client sends until it closes.
    void Discard()
    {
        FSocket.async_read_some(asio::buffer(FScratch), [self = shared_from_this()](TErrorCode error, std::size_t) {
            if (self->Ended(error))
                return;
            self->Discard();
        });
    }

    // Writes FOut, which the client must take within the write limit.
    void Send()
    {
        FWriting = true;
        Deadline(std::chrono::seconds(FServer.FLimits.WriteSeconds));
        asio::async_write(FSocket, asio::buffer(FOut), [self = shared_from_this()](TErrorCode error, std::size_t) {
            self->FTimer.cancel();
            if (self->Ended(error))
                return;
            self->FWriting = false;
            self->FOut.clear();
            self->FLastWrite = TClock::now();
            // More than one batch was waiting: the next goes at the next pace, not at once; while
            // the server stops, at once until none is left.
            if (self->FServer.FDraining)
                self->Drain();
            else if (self->FServer.FHub.LastId() > self->FCursor)
                self->FServer.Wake();
        });
    }

    TStationServer::TImpl& FServer;
    tcp::socket FSocket;
    asio::steady_timer FTimer;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    std::optional<TStationServer::TImpl::TResponse> FAnswer;
    std::optional<http::response<http::empty_body>> FHead;
    std::optional<http::response_serializer<http::empty_body>> FHeadWriter;
    std::string FOut;
    std::array<char, 4096> FScratch{};
    std::list<std::weak_ptr<TConnection>>::iterator FEntry;
    std::uint64_t FCursor = 0;
    TClock::time_point FLastWrite = TClock::now();
    bool FStream = false;
    bool FWriting = false;
    bool FTimedOut = false;
    bool FClosed = false;
};

TStationServer::TImpl::TImpl(const TServeAddress& address, std::string token, TEventHub& hub, TServeLimits limits)
    : FAddress(address), FToken(std::move(token)), FHub(hub), FLimits(limits)
{
    TErrorCode error;
    tcp::resolver resolver(FIo);
    const auto found = resolver.resolve(FAddress.Host, std::to_string(FAddress.Port),
                                        tcp::resolver::numeric_service | tcp::resolver::passive, error);
    if (error)
        throw EError(FAddress.Text() + ": " + ErrorText(error));
    const tcp::endpoint endpoint = *found.begin();
    FAcceptor.open(endpoint.protocol(), error);
    if (!error)
        ClaimPort(FAcceptor, error);
    if (!error)
        FAcceptor.bind(endpoint, error);
    if (!error)
        FAcceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw EError(FAddress.Text() + ": " + ErrorText(error));
    FPort = FAcceptor.local_endpoint().port();
    Accept();
    Heartbeat();
    FHub.SetWaker([this] { asio::post(FIo, [this] { Wake(); }); });
    FThread = std::thread([this] { FIo.run(); });
}

TStationServer::TImpl::~TImpl()
{
    FHub.SetWaker({});
    asio::post(FIo, [this] { Drain(); });
    FThread.join();
}

// Nothing more accepted; each stream is given what the hub still holds for it, briefly, so that a
// run's last events reach the page; then every connection is closed.
void TStationServer::TImpl::Drain()
{
    FDraining = true;
    TErrorCode ignored;
    FAcceptor.close(ignored);
    FBeat.cancel();
    FPace.cancel();
    FGrace.expires_after(kDrainGrace);
    FGrace.async_wait([this](TErrorCode) { Stop(); });  // at the end of the grace, or once all have gone
    for (const std::weak_ptr<TConnection>& entry : FAll)
        if (const std::shared_ptr<TConnection> connection = entry.lock())
            connection->Drain();
    Gone();
}

void TStationServer::TImpl::Stop()
{
    for (const std::weak_ptr<TConnection>& entry : FAll)
        if (const std::shared_ptr<TConnection> connection = entry.lock())
            connection->Close();
}

void TStationServer::TImpl::Gone()
{
    if (FDraining && FAll.empty())
        FGrace.cancel();
}

void TStationServer::TImpl::Accept()
{
    FAcceptor.async_accept([this](TErrorCode error, tcp::socket socket) {
        if (FDraining)
            return;
        if (!error) {
            const bool admitted = FOpen < FLimits.MaxConnections;
            // Refusals past the limit are bounded too: beyond twice it, a connection is just closed.
            if (admitted || FOpen < 2 * FLimits.MaxConnections) {
                auto connection = std::make_shared<TConnection>(*this, std::move(socket));
                connection->Start(FAll.insert(FAll.end(), connection), admitted);
            }
        }
        Accept();
    });
}

void TStationServer::TImpl::Wake()
{
    if (FPacing || FDraining)
        return;
    FPacing = true;
    FPace.expires_after(kStreamPace);
    FPace.async_wait([this](TErrorCode error) {
        FPacing = false;
        if (!error && !FDraining)
            PaceStreams();
    });
}

void TStationServer::TImpl::PaceStreams()
{
    for (const std::weak_ptr<TConnection>& entry : FAll)
        if (const std::shared_ptr<TConnection> connection = entry.lock())
            connection->Pump();
}

void TStationServer::TImpl::Heartbeat()
{
    const auto every = std::chrono::seconds(FLimits.HeartbeatSeconds);
    FBeat.expires_after(every);
    FBeat.async_wait([this, every](TErrorCode error) {
        if (error || FDraining)
            return;
        const TClock::time_point quietSince = TClock::now() - every + kStreamPace;
        for (const std::weak_ptr<TConnection>& entry : FAll)
            if (const std::shared_ptr<TConnection> connection = entry.lock())
                connection->Beat(quietSince);
        Heartbeat();
    });
}

TStationServer::TImpl::TResponse TStationServer::TImpl::Answer(unsigned status, std::string body, const char* type) const
{
    TResponse answer;
    answer.version(11);
    answer.result(status);
    if (!body.empty())
        answer.set(http::field::content_type, type);
    answer.body() = std::move(body);
    return answer;
}

std::optional<TStationServer::TImpl::TResponse> TStationServer::TImpl::Route(const TRequest& request,
                                                                               TConnection& connection)
{
    const std::string target = Str(request.target());
    const std::size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
    if (std::optional<TResponse> refused = Admit(request, path))
        return refused;

    const bool get = request.method() == http::verb::get;
    const auto asset = [&](const TAsset& content) {
        return get ? Answer(200, content.Text, content.Type) : Answer(405, "GET only\n");
    };
    if (path == "/")
        return asset(IndexAsset());
    if (path == "/app.js")
        return asset(ScriptAsset());
    if (path == "/style.css")
        return asset(StyleAsset());
    if (path == "/api/state")
        return get ? Answer(200, FHub.State(), "application/json") : Answer(405, "GET only\n");
    if (path == "/metrics")
        return get ? Answer(200, FHub.Metrics(), "text/plain; version=0.0.4; charset=utf-8") : Answer(405, "GET only\n");
    if (path == "/login" && request.method() == http::verb::post)
        return Login(request);
    if (path == "/login")
        return asset(LoginAsset());
    if (path == "/events")
        return get ? Events(request, query, connection) : Answer(405, "GET only\n");
    return Answer(404, "nothing here\n");
}

// The Host checked, where no token guards the page, against pages of other sites reaching the
// loopback server by a name of their own; else the token checked.
std::optional<TStationServer::TImpl::TResponse> TStationServer::TImpl::Admit(const TRequest& request,
                                                                               const std::string& path) const
{
    if (FToken.empty()) {
        const std::string host = Str(request[http::field::host]);
        const std::string port = ":" + std::to_string(FPort);
        for (const std::string& name :
             {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), FAddress.Host})
            if (host == name + port)
                return std::nullopt;
        return Answer(421, "this server answers only to its loopback address\n");
    }
    if (path == "/login" || path == "/style.css" || Authorized(request))
        return std::nullopt;
    if (path == "/" && request.method() == http::verb::get) {
        TResponse answer = Answer(303);
        answer.set(http::field::location, "/login");
        return answer;
    }
    TResponse answer = Answer(401, "a token is needed\n");
    if (path == "/metrics")
        answer.set(http::field::www_authenticate, "Bearer");
    return answer;
}

bool TStationServer::TImpl::Authorized(const TRequest& request) const
{
    const std::string bearer = Str(request[http::field::authorization]);
    if (bearer.rfind("Bearer ", 0) == 0 && SameSecret(bearer.substr(7), FToken))
        return true;
    const std::string cookies = Str(request[http::field::cookie]);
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

TStationServer::TImpl::TResponse TStationServer::TImpl::Login(const TRequest& request) const
{
    // A form posted from another site's page is not this operator's.
    const std::string origin = Str(request[http::field::origin]);
    if (!origin.empty() && origin != "null" && origin != "http://" + Str(request[http::field::host]))
        return Answer(403, "the login comes from another site\n");
    const std::string type = Str(request[http::field::content_type]);
    const bool form = type.rfind("application/x-www-form-urlencoded", 0) == 0;
    if (!form || !SameSecret(FormValue(request.body(), "token"), FToken))
        return Answer(401, LoginAsset().Text, LoginAsset().Type);
    TResponse answer = Answer(303);
    answer.set(http::field::set_cookie,
               std::string(kCookieName) + "=" + FToken + "; HttpOnly; SameSite=Strict; Path=/");
    answer.set(http::field::location, "/");
    return answer;
}

std::optional<TStationServer::TImpl::TResponse>
TStationServer::TImpl::Events(const TRequest& request, const std::string& query, TConnection& connection)
{
    // Where the stream begins: after the id the browser last saw, after the state the page
    // loaded (?after=), or now. An id of another server's run begins with a reset.
    std::uint64_t cursor = FHub.LastId();
    bool reset = false;
    std::string from = Str(request["Last-Event-ID"]);
    if (from.empty())
        from = FormValue(query, "after");
    if (!from.empty()) {
        const std::optional<std::uint64_t> id = FHub.ParseId(from);
        reset = !id || *id > cursor;
        if (id && *id <= cursor)
            cursor = *id;
    }
    if (FStreams >= FLimits.MaxStreams) {
        TResponse answer = Answer(503, "too many clients of the station page\n");
        answer.set(http::field::retry_after, "5");
        return answer;
    }
    connection.BeginStream(cursor, reset);
    return std::nullopt;
}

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

int TStationServer::Connections() const
{
    return FImpl->Connections();
}

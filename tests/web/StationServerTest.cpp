#include "web/StationServer.h"

#include "platform/Error.h"
#include "tests/web/WebTestClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "Token-0123456789abcdef";

std::string Get(int port, const std::string& path, const std::string& headers = {})
{
    return Request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             (headers.empty() ? "" : "\r\n" + headers));
}

// Waits for a condition the server's threads bring about.
template <typename TCondition>
bool WaitFor(TCondition condition, std::chrono::seconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StationServerTest : public ::testing::Test {
protected:
    void Serve(std::string token = {}, TServeLimits limits = {})
    {
        FServer = std::make_unique<TStationServer>(TServeAddress{"127.0.0.1", 0}, std::move(token), FHub, limits);
        FPort = FServer->Port();
    }
    std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(FPort); }
    std::string EventsHead(const std::string& extra = {}) const
    {
        return "GET /events HTTP/1.1\r\n" + Host() + (extra.empty() ? "" : "\r\n" + extra) + "\r\n\r\n";
    }

    TEventHub FHub;
    std::unique_ptr<TStationServer> FServer;
    int FPort = 0;
};

// The page and its assets come from the program with a policy that forbids inline script; the
// page's script is a file of its own and sets outside strings as text only.
TEST_F(StationServerTest, ServesThePageUnderAPolicyWithoutInlineScript)
{
    Serve();
    const std::string page = Get(FPort, "/");
    EXPECT_EQ(StatusOf(page), 200) << page;
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self';"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"/app.js\" defer></script>"), std::string::npos);
    EXPECT_EQ(std::regex_search(page, std::regex("<script(?![^>]*src=)")), false) << "an inline script";
    EXPECT_EQ(page.find(" on"), std::string::npos) << "an inline handler";
    const std::string script = Get(FPort, "/app.js");
    EXPECT_EQ(StatusOf(script), 200);
    EXPECT_NE(script.find("Content-Type: text/javascript"), std::string::npos);
    EXPECT_EQ(script.find("innerHTML"), std::string::npos);
    EXPECT_EQ(StatusOf(Get(FPort, "/style.css")), 200);
    EXPECT_EQ(StatusOf(Get(FPort, "/nothing-here")), 404);
}

// With no token, only the loopback names are answered: a page of another site that points its
// own name at 127.0.0.1 does not read the station.
TEST_F(StationServerTest, AnswersOnlyItsLoopbackNamesWithoutAToken)
{
    Serve();
    const std::string port = std::to_string(FPort);
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port})
        EXPECT_EQ(StatusOf(Request(FPort, "GET /api/state HTTP/1.1\r\nHost: " + host)), 200) << host;
    for (const std::string& host : {"evil.example:" + port, std::string("127.0.0.1"), std::string()})
        EXPECT_EQ(StatusOf(Request(FPort, "GET /api/state HTTP/1.1\r\nHost: " + host)), 421) << host;
}

TEST_F(StationServerTest, StateAndMetricsAreWhatTheStationLastSet)
{
    Serve();
    FHub.SetState("{\"ports\":[]}", "upk_sockets 3\n");
    const std::string state = Get(FPort, "/api/state");
    EXPECT_NE(state.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(state.find("\r\n\r\n{\"ports\":[]}"), std::string::npos) << state;
    const std::string metrics = Get(FPort, "/metrics");
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\r\n\r\nupk_sockets 3\n"), std::string::npos) << metrics;
}

// The stream gives each event its id and name; a browser back with the id it last saw gets what it
// missed, and one with an id of another server's run is told to reload first.
TEST_F(StationServerTest, EventsCarryIdsAndResumeAfterLastEventId)
{
    Serve();
    const std::uint64_t first = FHub.Publish("run", "{\"event\":\"open\"}");
    FHub.Publish("port", "{\"port\":\"ttyUSB0\"}");

    TRawClient resumed(FPort);
    resumed.Send(EventsHead("Last-Event-ID: " + FHub.IdText(first)));
    const std::string replay = resumed.Receive(20s, "{\"port\":\"ttyUSB0\"}");
    EXPECT_NE(replay.find("Content-Type: text/event-stream"), std::string::npos) << replay;
    EXPECT_EQ(replay.find("event: run"), std::string::npos) << "the event it had seen came again";
    EXPECT_NE(replay.find("id: " + FHub.IdText(first + 1) + "\nevent: port\ndata: {\"port\":\"ttyUSB0\"}\n\n"),
              std::string::npos)
        << replay;
    FHub.Publish("run", "{\"event\":\"end\"}");
    EXPECT_NE(resumed.Receive(20s, "end").find("id: " + FHub.IdText(first + 2) + "\nevent: run\n"),
              std::string::npos);

    TRawClient stranger(FPort);
    stranger.Send(EventsHead("Last-Event-ID: 0123abcd-7"));
    const std::string reset = stranger.Receive(20s, "event: reset");
    EXPECT_NE(reset.find("id: " + FHub.IdText(first + 2) + "\nevent: reset\n"), std::string::npos) << reset;
    EXPECT_EQ(reset.find("event: port"), std::string::npos);
}

// The events published just before the server stops still reach its streams, which then end.
TEST_F(StationServerTest, EventsPublishedAsTheServerStopsStillReachItsStreams)
{
    Serve();
    TRawClient browser(FPort);
    browser.Send(EventsHead());
    ASSERT_NE(browser.Receive(20s, "retry:").find("200 OK"), std::string::npos);
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i)
        last = FHub.Publish("run", "{\"event\":\"end\",\"n\":" + std::to_string(i) + "}");
    FServer.reset();
    const std::string received = browser.Receive(20s);
    EXPECT_NE(received.find("id: " + FHub.IdText(last) + "\nevent: run\ndata: {\"event\":\"end\",\"n\":2}"),
              std::string::npos)
        << received;
    EXPECT_TRUE(browser.Closed());
}

// 64 streams at once; the 65th is told to come back later, and once one has gone, it may.
TEST_F(StationServerTest, TheSixtyFifthClientGets503)
{
    Serve();
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<TRawClient>(FPort));
        clients.back()->Send(EventsHead());
        ASSERT_NE(clients.back()->Receive(20s, "retry:").find("200 OK"), std::string::npos) << i;
    }
    const std::string refused = Get(FPort, "/events");
    EXPECT_EQ(StatusOf(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 5"), std::string::npos);
    EXPECT_EQ(StatusOf(Get(FPort, "/api/state")), 200) << "other requests are still served";
    clients.pop_back();
    ASSERT_TRUE(WaitFor([&] { return FServer->Streams() == 63; }));
    TRawClient next(FPort);
    next.Send(EventsHead());
    EXPECT_NE(next.Receive(20s, "retry:").find("200 OK"), std::string::npos);
}

// A head without end is refused at the limit, not buffered; one sent a byte at a time is ended at
// the request's time limit; the server serves others meanwhile.
TEST_F(StationServerTest, EndlessAndSlowHeadersAreCutOff)
{
    Serve({}, {.RequestSeconds = 2});
    TRawClient endless(FPort);
    endless.Send("GET / HTTP/1.1\r\n" + Host() + "\r\nX-Endless: ");
    const std::string filler(4096, 'a');
    bool sending = true;
    for (int i = 0; i < 64 && sending; ++i)
        sending = endless.Send(filler);
    const std::string answer = endless.Receive(20s);
    EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 200);

    TRawClient slow(FPort);
    slow.Send("GET / HTTP/1.1\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusOf(Get(FPort, "/api/state")), 200);
    // A byte now and then: no single read waits long, only the whole request's limit ends it.
    while (!slow.Closed() && std::chrono::steady_clock::now() - start < 20s) {
        slow.Send("X");
        slow.Receive(500ms);
    }
    EXPECT_TRUE(slow.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(StatusOf(slow.Receive(0ms)), 408);
}

// Past the connection limit a client is told to come back at once, whatever the others do, and is
// let in once one of them has gone.
TEST_F(StationServerTest, ConnectionsPastTheLimitGet503)
{
    Serve({}, {.MaxConnections = 4});
    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<TRawClient>(FPort));
        idle.back()->Send("GET / HTTP/1.1\r\n");
    }
    ASSERT_TRUE(WaitFor([&] { return FServer->Connections() == 4; }));
    const std::string refused = Get(FPort, "/api/state");
    EXPECT_EQ(StatusOf(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 5"), std::string::npos);
    idle.pop_back();
    ASSERT_TRUE(WaitFor([&] { return FServer->Connections() == 3; }));
    EXPECT_EQ(StatusOf(Get(FPort, "/api/state")), 200);
}

struct TBadRequestCase {
    const char* Name;
    std::string Bytes;
    int Status;
};

class StationServerBadRequestTest : public StationServerTest, public ::testing::WithParamInterface<TBadRequestCase> {};

// What no browser sends is refused with the reason's status, and the connection then closes.
TEST_P(StationServerBadRequestTest, IsRefusedWithItsStatus)
{
    Serve();
    std::string bytes = GetParam().Bytes;
    for (std::size_t at = bytes.find("PORT"); at != std::string::npos; at = bytes.find("PORT"))
        bytes.replace(at, 4, std::to_string(FPort));
    TRawClient client(FPort);
    client.Send(bytes);
    const std::string answer = client.Receive(20s);
    EXPECT_EQ(StatusOf(answer), GetParam().Status) << answer.substr(0, 300);
    EXPECT_TRUE(client.Closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationServerBadRequestTest,
    ::testing::Values(
        TBadRequestCase{"NotHttp", "HELLO THERE\r\n\r\n", 400},
        TBadRequestCase{"BadContentLength", "POST /login HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Length: x\r\n\r\n",
                        400},
        TBadRequestCase{"BodyTooLarge",
                        "POST /login HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Length: 5000\r\n\r\n" +
                            std::string(5000, 'a'),
                        413},
        TBadRequestCase{"StateIsReadOnly", "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Length: 0\r\n\r\n",
                        405}),
    [](const auto& info) { return std::string(info.param.Name); });

// A stream whose client stops reading is dropped once the socket's buffer is full and a write
// waits past its limit; the hub keeps no more than its bound meanwhile, and another client
// keeps getting every event.
TEST_F(StationServerTest, AClientThatNeverReadsIsDropped)
{
    Serve({}, {.WriteSeconds = 1});
    TRawClient stalled(FPort, 4096);
    stalled.Send(EventsHead());
    TRawClient reader(FPort);
    reader.Send(EventsHead());
    ASSERT_TRUE(WaitFor([&] { return FServer->Streams() == 2; }));
    const std::string payload = "{\"filler\":\"" + std::string(8000, 'x') + "\"}";
    // About 4 MB a second, read by one client as it comes, until the other is let go.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (FServer->Streams() == 2 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 10; ++i)
            FHub.Publish("run", payload);
        reader.Receive(20ms);
    }
    EXPECT_EQ(FServer->Streams(), 1) << "the stalled client is still served";
    EXPECT_LE(FHub.BufferedBytes(), std::size_t{4} << 20);
    const std::uint64_t last = FHub.Publish("run", "{\"event\":\"last\"}");
    EXPECT_NE(reader.Receive(20s, "\"last\"").find("id: " + FHub.IdText(last)), std::string::npos);
    EXPECT_FALSE(reader.Closed());
}

struct TTokenCase {
    const char* Name;
    const char* Method;
    const char* Path;
    std::string Headers;
    std::string Body;
    int Status;
};

class StationServerTokenTest : public StationServerTest, public ::testing::WithParamInterface<TTokenCase> {};

// With a token, nothing of the station is shown without it: the page sends a browser to the
// login, /metrics wants it as a bearer token, the login sets it as a cookie only the server reads.
TEST_P(StationServerTokenTest, AsksForTheToken)
{
    Serve(kToken);
    FHub.SetState("{}", "upk_sockets 1\n");
    const TTokenCase& c = GetParam();
    std::string head = std::string(c.Method) + " " + c.Path + " HTTP/1.1\r\n" + Host();
    if (!c.Headers.empty())
        head += "\r\n" + c.Headers;
    if (!c.Body.empty())
        head += "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(c.Body.size());
    const std::string answer = Request(FPort, head, c.Body);
    EXPECT_EQ(StatusOf(answer), c.Status) << answer.substr(0, 400);
    const bool loggedIn = c.Status == 303 && std::string(c.Path) == "/login";
    EXPECT_EQ(answer.find("Set-Cookie: upk_token=" + std::string(kToken) + "; HttpOnly; SameSite=Strict; Path=/") !=
                  std::string::npos,
              loggedIn)
        << answer.substr(0, 400);
}

const std::string kCookie = std::string("Cookie: theme=dark; upk_token=") + kToken;
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

INSTANTIATE_TEST_SUITE_P(
    Cases, StationServerTokenTest,
    ::testing::Values(
        TTokenCase{"PageWithoutTokenGoesToLogin", "GET", "/", "", "", 303},
        TTokenCase{"StateWithoutToken", "GET", "/api/state", "", "", 401},
        TTokenCase{"EventsWithoutToken", "GET", "/events", "", "", 401},
        TTokenCase{"MetricsWithoutToken", "GET", "/metrics", "", "", 401},
        TTokenCase{"MetricsWrongBearer", "GET", "/metrics", "Authorization: Bearer Token-0123456789abcdeX", "", 401},
        TTokenCase{"MetricsShortBearer", "GET", "/metrics", "Authorization: Bearer Token", "", 401},
        TTokenCase{"MetricsBearer", "GET", "/metrics", kBearer, "", 200},
        TTokenCase{"StateWithCookie", "GET", "/api/state", kCookie, "", 200},
        TTokenCase{"StateWithWrongCookie", "GET", "/api/state", "Cookie: upk_token=nope", "", 401},
        TTokenCase{"LoginForm", "GET", "/login", "", "", 200},
        TTokenCase{"LoginWrongToken", "POST", "/login", "", "token=wrong", 401},
        TTokenCase{"Login", "POST", "/login", "", std::string("token=") + kToken, 303},
        TTokenCase{"LoginFromAnotherSite", "POST", "/login", "Origin: http://evil.example",
                   std::string("token=") + kToken, 403}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StationServerTest, APortInUseIsNamedWithTheReason)
{
    Serve();
    try {
        TStationServer second(TServeAddress{"127.0.0.1", FPort}, "", FHub);
        FAIL() << "listened twice on " << FPort;
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), "127.0.0.1:" + std::to_string(FPort) + ": Address already in use");
    }
}

}  // namespace

namespace {

// A browser asks for compressed answers; an event stream must still go out event by event.
TEST_F(StationServerTest, EventsAreNotHeldBackByCompression)
{
    Serve();
    TRawClient browser(FPort);
    browser.Send(EventsHead("Accept-Encoding: gzip, deflate, br"));
    ASSERT_TRUE(WaitFor([&] { return FServer->Streams() == 1; }));
    FHub.Publish("port", "{\"port\":\"ttyUSB0\"}");
    const std::string answer = browser.Receive(20s, "{\"port\":\"ttyUSB0\"}");
    EXPECT_EQ(answer.find("Content-Encoding"), std::string::npos) << answer;
    EXPECT_NE(answer.find("event: port\ndata: {\"port\":\"ttyUSB0\"}"), std::string::npos) << answer;
}

}  // namespace

#pragma once

#include "web/EventHub.h"
#include "web/ServeAddress.h"

#include <memory>
#include <string>

// The limits the server keeps whatever its clients do.
struct TServeLimits {
    int MaxStreams = 64;          // /events clients at once; more get 503
    int Threads = 80;             // connections served at once (the streams and short requests)
    int RequestSeconds = 10;      // a request (head and body) must arrive and be answered in this time
    int WriteSeconds = 5;         // a client that takes none of a write for this long is dropped
    int HeartbeatSeconds = 15;    // a stream with nothing to say sends a comment this often
    std::size_t MaxHead = 16384;  // bytes of a request's line and headers
    std::size_t MaxBody = 4096;
};

// The station page's HTTP server: the page and its assets, /api/state, /events (server-sent
// events from the hub, resumed by Last-Event-ID), /metrics; with a token, a login that leaves an
// HttpOnly, SameSite=Strict cookie, and /metrics answering a bearer token.
// Threading contract: constructed (which listens, or raises EError "addr: reason") and destroyed
// on one thread; requests are served on a bounded pool of the server's own threads, which read
// the hub and nothing else of the station.
class TStationServer {
public:
    TStationServer(const TServeAddress& address, std::string token, TEventHub& hub, TServeLimits limits = {});
    ~TStationServer();
    TStationServer(const TStationServer&) = delete;
    TStationServer& operator=(const TStationServer&) = delete;

    int Port() const;  // the port bound (the one asked for, or the system's choice for 0)
    int Streams() const;

    class TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

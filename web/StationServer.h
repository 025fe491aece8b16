#pragma once

#include "web/EventHub.h"
#include "web/ServeAddress.h"

#include <memory>
#include <string>

// The limits the server keeps whatever its clients do.
struct TServeLimits {
    int MaxStreams = 64;          // /events clients at once; more get 503
    int MaxConnections = 128;     // connections open at once, streams included; more get 503 at once
    int RequestSeconds = 10;      // a request (head and body) must arrive in this time, else 408
    int WriteSeconds = 5;         // a client that takes none of a write for this long is dropped
    int HeartbeatSeconds = 15;    // a stream with nothing to say sends a comment this often
    std::size_t MaxHead = 16384;  // bytes of a request's line and headers, else 431
    std::size_t MaxBody = 4096;   // else 413
};

// The station page's HTTP server: the page and its assets, /api/state, /events (server-sent
// events from the hub, resumed by Last-Event-ID), /metrics; with a token, a login that leaves an
// HttpOnly, SameSite=Strict cookie, and /metrics answering a bearer token.
// Threading contract: constructed (which listens, or raises EError "addr: reason") and destroyed
// on one thread; every connection is served, event-driven, on one thread of the server's own,
// which reads the hub and nothing else of the station.
class TStationServer {
public:
    TStationServer(const TServeAddress& address, std::string token, TEventHub& hub, TServeLimits limits = {});
    ~TStationServer();
    TStationServer(const TStationServer&) = delete;
    TStationServer& operator=(const TStationServer&) = delete;

    int Port() const;  // the port bound (the one asked for, or the system's choice for 0)
    int Streams() const;
    int Connections() const;

    class TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

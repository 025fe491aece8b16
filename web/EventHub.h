#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One server-sent event as kept for replay: its number, its `event:` name and its `data:` text (one line).
struct THubEvent {
    std::uint64_t Id = 0;
    std::string Type;
    std::string Data;
};

// What a stream asked for after an event id found.
enum class THubRead {
    Events,   // events were handed over
    Lost,     // the id asked for is older than the buffer (or of another run of the server): reload the state
    Timeout,  // nothing new within the wait
    Closed,   // the hub is closing: end the stream
};

// The station's events and its latest state, for the server's threads to read. Events carry ids
// "<boot>-<n>": n counts up from 1, boot is this hub's own, so a browser that kept the id of an
// earlier server is told to reload rather than handed the wrong events. The buffer keeps at most
// `capacity` events and `maxBytes` of their text, the oldest dropped first.
// Threading contract: Publish, SetState and Close from one thread (the station's main thread), the
// rest from any; every call holds the lock only to copy.
class TEventHub {
public:
    explicit TEventHub(std::size_t capacity = 4096, std::size_t maxBytes = std::size_t{4} << 20);

    // `wake` false leaves the readers asleep until a later Publish or Wake: a batch wakes them once.
    std::uint64_t Publish(std::string type, std::string data, bool wake = true);
    void Wake();
    // The state snapshot (/api/state) and the metrics text (/metrics) as last built.
    void SetState(std::string json, std::string metrics);
    std::string State() const;
    std::string Metrics() const;

    const std::string& Boot() const { return FBoot; }
    std::uint64_t LastId() const;
    std::string IdText(std::uint64_t id) const { return FBoot + "-" + std::to_string(id); }
    // The number of a Last-Event-ID from this hub; nothing for another hub's or a malformed one.
    std::optional<std::uint64_t> ParseId(const std::string& text) const;

    // Copies the events after `after` into `out`, waiting up to `timeout` for one: at most `limit`
    // events, and no more once their text reaches `maxBytes` (the first is always taken).
    THubRead Read(std::uint64_t after, std::vector<THubEvent>& out, std::chrono::milliseconds timeout,
                  std::size_t limit = 256, std::size_t maxBytes = SIZE_MAX) const;
    // Wakes every Read for good.
    void Close();
    // Called, on the publishing thread, whenever readers are woken; an event-driven reader posts
    // itself a wake-up there. Once SetWaker returns, the previous waker is never called again.
    void SetWaker(std::function<void()> waker);
    std::size_t BufferedBytes() const;

private:
    const std::size_t FCapacity;
    const std::size_t FMaxBytes;
    const std::string FBoot;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::mutex FWakerLock;  // held while the waker runs, so that replacing it waits for a call under way
    std::function<void()> FWaker;
    std::deque<THubEvent> FEvents;
    std::size_t FBytes = 0;
    std::uint64_t FLastId = 0;
    bool FClosed = false;
    std::string FState = "{}";
    std::string FMetrics;

    void Notify();
};

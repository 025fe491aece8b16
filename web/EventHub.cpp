#include "web/EventHub.h"

#include <charconv>
#include <random>

namespace {

std::string MakeBoot()
{
    std::random_device random;
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    char text[17];
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    return std::string(text, end);
}

}  // namespace

TEventHub::TEventHub(std::size_t capacity, std::size_t maxBytes)
    : FCapacity(capacity > 0 ? capacity : 1), FMaxBytes(maxBytes), FBoot(MakeBoot())
{
}

std::uint64_t TEventHub::Publish(std::string type, std::string data, bool wake)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(FLock);
        id = ++FLastId;
        FBytes += type.size() + data.size();
        FEvents.push_back({id, std::move(type), std::move(data)});
        while (FEvents.size() > FCapacity || (FBytes > FMaxBytes && FEvents.size() > 1)) {
            FBytes -= FEvents.front().Type.size() + FEvents.front().Data.size();
            FEvents.pop_front();
        }
    }
    if (wake)
        Notify();
    return id;
}

void TEventHub::Wake()
{
    Notify();
}

void TEventHub::Notify()
{
    FChanged.notify_all();
    std::lock_guard lock(FWakerLock);
    if (FWaker)
        FWaker();
}

void TEventHub::SetWaker(std::function<void()> waker)
{
    std::lock_guard lock(FWakerLock);
    FWaker = std::move(waker);
}

void TEventHub::SetState(std::string json, std::string metrics)
{
    std::lock_guard lock(FLock);
    FState = std::move(json);
    FMetrics = std::move(metrics);
}

std::string TEventHub::State() const
{
    std::lock_guard lock(FLock);
    return FState;
}

std::string TEventHub::Metrics() const
{
    std::lock_guard lock(FLock);
    return FMetrics;
}

std::uint64_t TEventHub::LastId() const
{
    std::lock_guard lock(FLock);
    return FLastId;
}

std::optional<std::uint64_t> TEventHub::ParseId(const std::string& text) const
{
    const std::size_t dash = text.rfind('-');
    if (dash == std::string::npos || text.compare(0, dash, FBoot) != 0 || dash != FBoot.size())
        return std::nullopt;
    std::uint64_t id = 0;
    const char* first = text.data() + dash + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, id);
    if (error != std::errc() || end != last || first == last)
        return std::nullopt;
    return id;
}

THubRead TEventHub::Read(std::uint64_t after, std::vector<THubEvent>& out, std::chrono::milliseconds timeout,
                         std::size_t limit, std::size_t maxBytes) const
{
    out.clear();
    std::unique_lock lock(FLock);
    if (after > FLastId)
        return THubRead::Lost;
    if (!FChanged.wait_for(lock, timeout, [&] { return FClosed || FLastId > after; }))
        return THubRead::Timeout;
    if (FClosed)
        return THubRead::Closed;
    // Events after `after` are there only while its successor is still buffered.
    if (FEvents.empty() || FEvents.front().Id > after + 1)
        return THubRead::Lost;
    std::size_t bytes = 0;
    for (auto it = FEvents.begin() + static_cast<std::ptrdiff_t>(after + 1 - FEvents.front().Id);
         it != FEvents.end() && out.size() < limit && (out.empty() || bytes < maxBytes); ++it) {
        bytes += it->Type.size() + it->Data.size();
        out.push_back(*it);
    }
    return THubRead::Events;
}

void TEventHub::Close()
{
    {
        std::lock_guard lock(FLock);
        FClosed = true;
    }
    Notify();
}

std::size_t TEventHub::BufferedBytes() const
{
    std::lock_guard lock(FLock);
    return FBytes;
}

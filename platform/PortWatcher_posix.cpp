/*
 * Reports serial ports that come and go in a device folder, using inotify. The constructor sets
 * the watch and then lists the folder into Known. Wait blocks on the stop event and the inotify
 * descriptor, drains the queued events and passes them to Event, which updates Known and records
 * the changes; after a queue overflow, Resync lists the folder again and compares. Ports reads the
 * same Known without a lock, so it sees only what Wait has processed.
 */
#include "platform/PortWatcher.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A rename inside the folder arrives as two events, so it is reported as one port gone and another
// come.
constexpr std::uint32_t kEntryCame = IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t kEntryWent = IN_DELETE | IN_MOVED_FROM;
// The system sends IN_IGNORED and IN_UNMOUNT unasked, so the watch mask does not name them.
constexpr std::uint32_t kFolderWent = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

struct TPortWatcher::TImpl {
    std::string DevDir;
    std::string SysfsRoot;
    int Fd = -1;
    // Entries stay as they were read on arrival, so a port that has gone can still be reported
    // with its identity. The map's order is the name order Ports returns.
    std::map<std::string, TPortEntry> Known;  // by name

    // Also runs when the watcher's constructor throws, as FImpl is complete by then; Fd is still
    // -1 if inotify could not start.
    ~TImpl()
    {
        if (Fd >= 0)
            close(Fd);
    }

    // The names of the device folder that sysfs lists as serial ports, asked only for names
    // that are not USB serial names (rare: a UART card, a new entry in /dev).
    std::set<std::string> SysfsPorts() const
    {
        std::set<std::string> names;
        for (const TPortEntry& port : ReadDevicePorts(SysfsRoot, DevDir))
            names.insert(port.Name);
        return names;
    }

    TPortEntry Entry(const std::string& name) const
    {
        return TPortEntry{name, (fs::path(DevDir) / name).string(), ReadTtyIdentity(SysfsRoot, name)};
    }

    // The folder as it is now, compared with what was known: at the start, and after the
    // system dropped events (its queue overflowed).
    void Resync(std::vector<TPortChange>& changes)
    {
        std::map<std::string, TPortEntry> now;
        const std::set<std::string> listed = SysfsPorts();
        std::error_code ec;
        for (fs::directory_iterator it(DevDir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (UsbSerialName(name) || listed.count(name))
                now.emplace(name, Known.count(name) ? Known.at(name) : Entry(name));
        }
        // A listing cut short must not be compared, or ports not reached would be reported as
        // gone. Known and changes are still untouched here.
        if (ec)
            throw SysError(DevDir, ec.value());
        // The true order is lost, so departures come first: from {ttyUSB0, ttyUSB1} to {ttyUSB1,
        // ttyUSB2} gives ttyUSB0 gone, then ttyUSB2 come.
        for (const auto& [name, port] : Known)
            if (!now.count(name))
                changes.push_back({TPortChange::TKind::Disappeared, port});
        for (const auto& [name, port] : now)
            if (!Known.count(name))
                changes.push_back({TPortChange::TKind::Appeared, port});
        Known = std::move(now);
    }

    void Event(const inotify_event& event, std::vector<TPortChange>& changes)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            Resync(changes);
            return;
        }
        if (event.mask & kFolderWent)
            throw EError(DevDir + ": the folder was removed or moved", TErrorCategory::NotFound);
        if (event.len == 0)
            return;
        const std::string name = event.name;
        if (event.mask & kEntryCame) {
            // The Known test drops repeats, such as an entry created between setting the watch and
            // the first listing. SysfsPorts walks the whole tty class, so it is asked last.
            if (!Known.count(name) && (UsbSerialName(name) || SysfsPorts().count(name))) {
                const TPortEntry& port = Known.emplace(name, Entry(name)).first->second;
                changes.push_back({TPortChange::TKind::Appeared, port});
            }
        } else if (event.mask & kEntryWent) {
            const auto known = Known.find(name);
            if (known != Known.end()) {
                changes.push_back({TPortChange::TKind::Disappeared, known->second});
                Known.erase(known);
            }
        }
    }
};

TPortWatcher::TPortWatcher(const TPortWatchPlace& place) : FImpl(std::make_unique<TImpl>())
{
    FImpl->DevDir = place.DevDir.empty() ? "/dev" : place.DevDir;
    FImpl->SysfsRoot = place.SysfsRoot.empty() ? "/sys" : place.SysfsRoot;
    // Non-blocking, because Wait reads until EAGAIN; a blocking read would hang on the empty queue
    // and miss the stop event.
    FImpl->Fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (FImpl->Fd < 0)
        throw SysError("inotify", errno);
    // Watching first, then listing: an entry that comes in between is seen by one or both.
    if (inotify_add_watch(FImpl->Fd, FImpl->DevDir.c_str(), kEntryCame | kEntryWent | IN_DELETE_SELF | IN_MOVE_SELF |
                                                                 IN_ONLYDIR) < 0)
        throw SysError(FImpl->DevDir, errno);
    // Ports present at the start are not changes.
    std::vector<TPortChange> ignored;
    FImpl->Resync(ignored);
}

TPortWatcher::~TPortWatcher() = default;

std::string TPortWatcher::Place() const
{
    return FImpl->DevDir;
}

std::vector<TPortEntry> TPortWatcher::Ports() const
{
    std::vector<TPortEntry> ports;
    for (const auto& [name, port] : FImpl->Known)
        ports.push_back(port);
    return ports;
}

std::vector<TPortChange> TPortWatcher::Wait(const TEvent& stop)
{
    std::vector<TPortChange> changes;
    // Aligned because events are read in place; the size must hold at least one event with the
    // longest name, or read fails.
    alignas(inotify_event) char buffer[4096];
    // Events that concern no port leave changes empty, and the wait goes on.
    while (changes.empty()) {
        pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {FImpl->Fd, POLLIN, 0}};
        // After a signal the poll is repeated, which also notices a stop event set by the handler.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw SysError("poll", errno);
        }
        // Stop wins over port events that are ready at the same time; those stay unread.
        if (fds[0].revents)
            return {};
        for (;;) {
            const ssize_t got = read(FImpl->Fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                break;
            if (got <= 0)
                throw SysError(FImpl->DevDir, got < 0 ? errno : EIO);
            // The system pads each name so that the next event stays aligned.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                FImpl->Event(*event, changes);
                // len includes the padding: "ttyUSB0" with its terminator takes 8 bytes, padded to
                // 16, so the step is 16 + 16 = 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    return changes;
}

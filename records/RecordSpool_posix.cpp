/*
 * Works on the spool file in place, with flock to keep processes apart. Two locks are in play: one
 * on the spool itself, held briefly by Lines and Cut, and one on a separate lock file, held for as
 * long as a TDelivery lives. A deliverer takes TryDelivery first, reads with Lines, and passes the
 * End of the last line it is done with to Cut. Cut moves the remaining bytes to the front, so
 * offsets obtained before it no longer fit and reading starts again from 0.
 */
#include "records/RecordSpool.h"

#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;

// How long the appenders' lock is waited for; an appender holds it for one write.
constexpr auto kLockTime = 2s;

// Owns one descriptor.
class TDescriptor {
public:
    // Takes the result of a failed open too: a negative descriptor is kept and never closed, and
    // the caller tests Get().
    explicit TDescriptor(int fd) : FFd(fd) {}
    ~TDescriptor()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;

    int Get() const { return FFd; }
    // Hands the descriptor over and leaves -1 behind, so the destructor does not close it, which
    // would drop its lock.
    int Release() { return std::exchange(FFd, -1); }

private:
    int FFd;
};

// Returns -1 with errno set on failure. O_CLOEXEC keeps the descriptor out of programs this
// process starts, where a copy would hold the flock on. `mode` matters only with O_CREAT.
int OpenRetrying(const std::string& path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Runs `work` on the spool under the lock every appender takes; nothing when there is no spool. A
// lock cannot be waited for with a time limit: it is tried again after short pauses, each ended
// early by `stop`.
void Locked(const std::string& path, const TEvent& stop, const std::function<void(int)>& work)
{
    // Opened without O_CREAT, so reading or cutting never brings a spool into being.
    const TDescriptor file(OpenRetrying(path, O_RDWR));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return;
        throw SysError(path, errno);
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockTime;
    // The pauses double up to a ceiling: 1, 2, 4, 8, 16, 32, then 50 ms each time.
    for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            throw SysError(path, errno);
        // Checked only after a failed try, so the lock is tried at least once.
        if (std::chrono::steady_clock::now() >= deadline)
            throw SysError(path, EWOULDBLOCK);
        if (stop.Wait(static_cast<int>(pause.count())))
            throw EError(path + ": stopped");
    }
    // The lock lasts until `file` is closed on return, also when `work` throws.
    work(file.Get());
}

// Appends the file's bytes from `offset` on to `out`, until `enough` (which may take from the
// front of `out`) says so or the file ends.
void ReadFrom(int fd, const std::string& path, std::uint64_t offset, std::string& out,
              const std::function<bool()>& enough)
{
    char chunk[65536];
    // Asked before the first read as well, so a caller that wants nothing reads nothing.
    while (!enough()) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SysError(path, errno);
        if (n == 0)
            return;
        out.append(chunk, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

// The source is left with -1, so the lock is given up once, by the object that holds it last.
TRecordSpool::TDelivery::TDelivery(TDelivery&& other) noexcept : FHandle(std::exchange(other.FHandle, -1)) {}

TRecordSpool::TDelivery::~TDelivery()
{
    // Closing the descriptor releases the flock. The system does the same when a process dies, so
    // a lock file left on disk blocks nobody.
    if (FHandle >= 0)
        ::close(static_cast<int>(FHandle));
}

// Each member is built from the one before, so their order in the class matters. "spool-ab.jsonl"
// gives the stem "spool-ab" and the refused file "spool-ab-refused.jsonl".
TRecordSpool::TRecordSpool(std::string path)
    : FPath(std::move(path)),
      FStem(FPath.ends_with(".jsonl") ? FPath.substr(0, FPath.size() - std::string_view(".jsonl").size()) : FPath),
      FRefusedPath(FStem + "-refused.jsonl")
{
}

void TRecordSpool::Append(const TRecord& record) const
{
    // The line end goes in the same string as the record, since Lines passes over text that has
    // none yet.
    AppendToFile(FPath, JsonLine(RecordToJson(record)) + "\n");
}

void TRecordSpool::Refuse(const std::string& line) const
{
    AppendToFile(FRefusedPath, line + "\n");
}

bool TRecordSpool::Empty() const
{
    struct stat info {};
    // Any failure of stat counts as empty, and no lock is taken, so the answer can be outdated at
    // once.
    return ::stat(FPath.c_str(), &info) != 0 || info.st_size == 0;
}

std::optional<TRecordSpool::TDelivery> TRecordSpool::TryDelivery() const
{
    // A lock file of its own: the appenders never wait for a deliverer that talks to its server.
    const std::string path = FStem + ".lock";
    TDescriptor lock(OpenRetrying(path, O_RDWR | O_CREAT, 0600));
    if (lock.Get() < 0)
        throw SysError(path, errno);
    for (;;) {
        // A flock belongs to the open file, not the process, so two deliverers within one process
        // exclude each other too.
        if (::flock(lock.Get(), LOCK_EX | LOCK_NB) == 0)
            return TDelivery(lock.Release());
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno != EINTR)
            throw SysError(path, errno);
    }
}

std::vector<TSpoolLine> TRecordSpool::Lines(std::uint64_t from, std::size_t count, const TEvent& stop) const
{
    std::vector<TSpoolLine> lines;
    Locked(FPath, stop, [&](int fd) {
        std::string pending;
        std::uint64_t at = from;  // where `pending` starts
        // Called before each read, this takes the whole lines out of `pending` and keeps the
        // unfinished tail. With "ab\ncd\nef" from offset 0 it yields ends 3 and 6 and leaves "ef"
        // with `at` 6; if "g\n" follows, "efg" ends at 10.
        ReadFrom(fd, FPath, at, pending, [&] {
            std::size_t start = 0;
            for (std::size_t end; lines.size() < count && (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                std::string text = pending.substr(start, end - start);
                // The carriage return leaves the text but still counts in End, so Cut removes it
                // with its line. An empty line is returned as well, with its own End.
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                lines.push_back({std::move(text), at + end + 1});
            }
            pending.erase(0, start);
            at += start;
            return lines.size() >= count;
        });
    });
    return lines;
}

// `delivered` must be the End of a line, or the spool would begin in the middle of one. With 100
// bytes and 60 delivered, the last 40 are written at offset 0 and the file is cut to 40; with all
// delivered it stays as an empty file.
void TRecordSpool::Cut(std::uint64_t delivered, const TEvent& stop) const
{
    Locked(FPath, stop, [&](int fd) {
        std::string rest;
        ReadFrom(fd, FPath, delivered, rest, [] { return false; });
        // pwrite may take fewer bytes than asked, so it goes on from where it stopped.
        for (std::size_t done = 0; done < rest.size();) {
            const ssize_t n = ::pwrite(fd, rest.data() + done, rest.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw SysError(FPath, errno);
            done += static_cast<std::size_t>(n);
        }
        if (::ftruncate(fd, static_cast<off_t>(rest.size())) != 0)
            throw SysError(FPath, errno);
    });
}

std::string SpoolFolder()
{
    // As XDG has it: a relative $XDG_STATE_HOME is invalid and ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/upk";
    std::string home;
    // An empty HOME counts as unset, and the user database is asked instead.
    if (const char* variable = std::getenv("HOME"); variable && *variable) {
        home = variable;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // A user without an entry is no error for getpwuid_r: it returns 0 and leaves `found`
        // null. The folder's text lies in `buffer`, so it is copied out here.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.local/state/upk";
}

void MakeSpoolFolder(const std::string& folder)
{
    // The search starts at 1 to skip the root's slash: "/home/a/x" is tried as "/home", "/home/a",
    // then whole, when find gives npos.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        struct stat info {};
        // Folders that exist keep their mode. EEXIST from mkdir is accepted because another
        // process may make the folder between the two calls.
        if (::stat(part.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                throw SysError(part, ENOTDIR);
        } else if (errno != ENOENT || (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)) {
            throw SysError(part, errno);
        }
        if (end == std::string::npos)
            return;
    }
}

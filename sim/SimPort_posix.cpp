#include "sim/SimPort.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// 38400 baud, 8 data bits, no parity, 1 stop bit, raw, no flow control, modem lines ignored.
void SetLine(int fd, const std::string& path)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        throw SysError(path, errno);
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B38400) != 0 || cfsetospeed(&t, B38400) != 0 || tcsetattr(fd, TCSANOW, &t) != 0)
        throw SysError(path, errno);
}

void SetFdFlags(int fd, bool nonBlocking, const std::string& path)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, nonBlocking ? fl | O_NONBLOCK : fl) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        throw SysError(path, errno);
}

}  // namespace

struct TSimPort::TImpl {
    std::string LinkPath;
    int Fd = -1;       // ours: non-blocking, read and write
    int WatchFd = -1;  // readable when the pty's updater end is opened or closed; -1 for an attached port
    bool HungUp = false;  // the last wait saw an attached line hang up or fail

    // Our pty's updater end as the last look at the line found it.
    bool Held = false;        // someone holds it open
    int Holders = 0;          // opens minus closes noted since; a hint, as the system merges notifications
    bool EndPending = false;  // every holder noted has closed, yet the line was still held at the last look
    int OwnOpens = 0;         // our own opens whose notification is still to come
    int OwnCloses = 0;        // our own closes whose notification is still to come
    // Ours on the updater's end, taken before the updater locks the line exclusively, so that
    // the lock can be lifted when it lets go; -1 when none. While we hold it, the line cannot
    // tell whether anyone else does.
    int Hold = -1;
    // An updater left the line locked: it is held again once free, as the next may do the same.
    bool HoldDue = false;

    // Whether any process holds the updater's end open: with none the master end sees a hang-up.
    bool LineHeld() const;
    // Opens the updater's end, for reading only: our closes then notify unlike any
    // updater's, as an updater opens the line to write. -1 when it cannot be opened.
    int OpenUpdaterEnd(const std::string& path);
    void CloseUpdaterEnd(int fd);
    // Lets go of Hold and lifts any exclusive lock on the line; says whether there was one.
    bool ReleaseHold();
};

bool TSimPort::TImpl::LineHeld() const
{
    pollfd line{Fd, 0, 0};
    while (poll(&line, 1, 0) < 0 && errno == EINTR) {
    }
    return (line.revents & POLLHUP) == 0;
}

int TSimPort::TImpl::OpenUpdaterEnd(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ++OwnOpens;
    return fd;
}

void TSimPort::TImpl::CloseUpdaterEnd(int fd)
{
    close(fd);
    ++OwnCloses;
}

bool TSimPort::TImpl::ReleaseHold()
{
    int locked = 0;
    ioctl(Hold, TIOCGEXCL, &locked);
    ioctl(Hold, TIOCNXCL);
    CloseUpdaterEnd(Hold);
    Hold = -1;
    return locked != 0;
}

TSimPort::TSimPort() : FImpl(std::make_unique<TImpl>()) {}

bool TSimPort::CanCreatePty()
{
    return true;
}

std::unique_ptr<TSimPort> TSimPort::CreatePty(const std::string& linkPath)
{
    std::unique_ptr<TSimPort> port(new TSimPort);
    port->FImpl->Fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[PATH_MAX] = {};
    if (port->FImpl->Fd < 0 || grantpt(port->FImpl->Fd) != 0 || unlockpt(port->FImpl->Fd) != 0 ||
        ptsname_r(port->FImpl->Fd, name, sizeof name) != 0)
        throw SysError("pty", errno);
    port->FPath = name;
    SetFdFlags(port->FImpl->Fd, true, "pty");
    // Held from before the watch begins, so its open is no notification. Raw on the
    // updater's end too, so nothing is echoed or translated before it configures the
    // line; the pty keeps the settings between opens.
    port->FImpl->Hold = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->FImpl->Hold < 0)
        throw SysError(port->FPath, errno);
    SetLine(port->FImpl->Hold, port->FPath);

    port->FImpl->WatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (port->FImpl->WatchFd < 0)
        throw SysError("inotify", errno);
    if (inotify_add_watch(port->FImpl->WatchFd, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        throw SysError(port->FPath, errno);

    if (!linkPath.empty()) {
        // A link left behind by an earlier run is replaced; anything else is not ours to remove.
        struct stat st {};
        if (lstat(linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw EError(linkPath + ": exists and is not a symbolic link");
            if (unlink(linkPath.c_str()) != 0)
                throw SysError(linkPath, errno);
        }
        if (symlink(name, linkPath.c_str()) != 0)
            throw SysError(linkPath, errno);
        port->FImpl->LinkPath = linkPath;
    }
    return port;
}

std::unique_ptr<TSimPort> TSimPort::Attach(const std::string& path)
{
    std::unique_ptr<TSimPort> port(new TSimPort);
    port->FPath = path;
    port->FImpl->Fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->FImpl->Fd < 0)
        throw SysError(path, errno);
    if (!isatty(port->FImpl->Fd))
        throw EError(path + ": not a serial port or terminal");
    SetLine(port->FImpl->Fd, path);
    tcflush(port->FImpl->Fd, TCIOFLUSH);
    return port;
}

TSimPort::~TSimPort()
{
    if (!FImpl->LinkPath.empty()) {
        // Only our own link: another simulator may have taken the name since.
        char target[PATH_MAX];
        const ssize_t n = readlink(FImpl->LinkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == FPath)
            unlink(FImpl->LinkPath.c_str());
    }
    for (int fd : {FImpl->WatchFd, FImpl->Hold, FImpl->Fd}) {
        if (fd >= 0)
            close(fd);
    }
}

void TSimPort::HandleWatch()
{
    TImpl& line = *FImpl;
    if (line.WatchFd < 0)
        return;
    const auto begin = [&] {
        ++FSessions.Begun;
        line.Held = true;
        line.EndPending = false;
    };
    const auto end = [&] {
        ++FSessions.Ended;
        line.Held = false;
        line.EndPending = false;
        line.Holders = 0;
    };
    // The notifications give the order of opens and closes; the system merges two alike
    // that follow each other unread, so only the line can say whether anyone still holds it.
    bool opened = false;  // an open noted while the line was free
    bool closed = false;  // a close not ours noted
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(line.WatchFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                line.OwnOpens = line.OwnCloses = 0;
                closed = true;
            }
            if ((ev->mask & IN_OPEN) && line.OwnOpens > 0) {
                --line.OwnOpens;
            } else if (ev->mask & IN_OPEN) {
                // Every holder noted had closed: this open starts the next session.
                if (line.EndPending)
                    end();
                opened = opened || !line.Held;
                ++line.Holders;
            }
            if ((ev->mask & IN_CLOSE_NOWRITE) && line.OwnCloses > 0)
                --line.OwnCloses;
            else if (ev->mask & IN_CLOSE_NOWRITE)
                closed = true;
            // Only an updater opens the line to write, so only such closes count; one
            // while the line is free belongs to a session already ended.
            if (ev->mask & IN_CLOSE_WRITE) {
                closed = true;
                if (opened && !line.Held)
                    begin();
                if (line.Holders > 0)
                    --line.Holders;
                if (line.Held && line.Holders == 0)
                    line.EndPending = true;
            }
        }
    }
    bool released = false;
    if (line.Hold >= 0) {
        // Every open noted is someone else's; to see whether a close left the line
        // free, our own hold has to go first.
        if (!closed) {
            if (opened && !line.Held)
                begin();
            return;
        }
        if (line.ReleaseHold())
            line.HoldDue = true;
        released = true;
    }
    if (line.LineHeld()) {
        if (!line.Held)
            begin();
        if (line.Holders == 0 && !line.EndPending)
            line.Holders = 1;
    } else if (line.Held) {
        end();
        // An exclusive lock the updater left would outlive it, as the pty lives on with
        // our end, and make its next open fail. Only a privileged process opens a locked line.
        if (!released && !line.HoldDue) {
            if (const int fd = line.OpenUpdaterEnd(FPath); fd >= 0) {
                ioctl(fd, TIOCNXCL);
                line.CloseUpdaterEnd(fd);
            }
        }
    }
    // A close is notified before the system lets go of the line, so right after the last
    // holder noted has closed the line may still look held. A hold of ours would then keep
    // it held, its hang-up would never come and the session's end would go unseen; the
    // hang-up tells instead (Wait watches the line while it is held), or the next open.
    if (line.Held && line.EndPending)
        return;
    // Held again while the updater stays, and after one that left the line locked, as the
    // next may do the same. Only then: an updater's open in the same instant as ours leaves
    // one notification, which would be taken for ours. Otherwise the line tells from now on.
    if ((released && line.Held) || line.HoldDue) {
        line.HoldDue = false;
        line.Hold = line.OpenUpdaterEnd(FPath);
        if (line.Hold >= 0 && !line.Held)
            ioctl(line.Hold, TIOCNXCL);  // the lock the last one left, when the line was found free later
    }
}

void TSimPort::DropQueued()
{
    TImpl& line = *FImpl;
    if (line.WatchFd < 0) {
        tcflush(line.Fd, TCIOFLUSH);
        return;
    }
    // What the updater has not read yet goes only through its end of the line, which a
    // lock of the updater's keeps closed to an unprivileged process.
    if (line.Hold >= 0) {
        tcflush(line.Hold, TCIFLUSH);
    } else if (const int fd = line.OpenUpdaterEnd(FPath); fd >= 0) {
        tcflush(fd, TCIFLUSH);
        line.CloseUpdaterEnd(fd);
    }
    tcflush(line.Fd, TCIFLUSH);  // what it sent that we have not read yet
}

// A pty has no line to drain; a signal ends tcdrain on a real port like a set stop event would.
void TSimPort::DrainOutput(TEvent&)
{
    if (FImpl->WatchFd < 0)
        tcdrain(FImpl->Fd);
}

bool TSimPort::HasSessions() const
{
    return FImpl->WatchFd >= 0;
}

TSimPort::TReady TSimPort::Wait(TEvent& stop, TSimTime deadline, bool wantWrite, bool wantRead)
{
    // Bytes are paced to their moments: the system's default slack of 50 µs on
    // every timed wait would delay each slice and each frame that follows one.
    static thread_local const bool tightTimers = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tightTimers;
    timespec timeout{};
    timespec* wait = nullptr;
    if (deadline != TSimTime::max()) {
        const auto left = std::max(deadline - TSimClock::now(), TSimClock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        wait = &timeout;
    }
    const bool ownPty = FImpl->WatchFd >= 0;
    // A free pty shows its master end hung up until someone opens it: only an open wakes us then.
    const bool lineWatched = !ownPty || FImpl->Held || FImpl->Hold >= 0;
    pollfd fds[3] = {
        {stop.Fd(), POLLIN, 0},
        {lineWatched ? FImpl->Fd : -1, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
        {FImpl->WatchFd, POLLIN, 0},
    };
    const nfds_t count = ownPty ? 3 : 2;
    TReady ready;
    if (ppoll(fds, count, wait, nullptr) < 0) {
        if (errno == EINTR)
            return ready;
        throw SysError("poll", errno);
    }
    constexpr short kLost = POLLHUP | POLLERR | POLLNVAL;
    const bool lost = (fds[1].revents & kLost) != 0;
    ready.Stop = fds[0].revents != 0;
    ready.Output = wantWrite && (fds[1].revents & POLLOUT) != 0;
    if (ownPty) {
        // A hang-up of our pty is the updater letting go: HandleWatch takes note.
        ready.Input = (fds[1].revents & POLLIN) != 0;
        ready.Watch = fds[2].revents != 0 || lost;
    } else {
        FImpl->HungUp = lost;
        ready.Input = (fds[1].revents & (POLLIN | kLost)) != 0;
    }
    return ready;
}

std::size_t TSimPort::Read(std::uint8_t* dest, std::size_t size)
{
    for (;;) {
        const ssize_t n = read(FImpl->Fd, dest, size);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // Nothing to read although the wait saw the line hang up: it is gone.
            if (FImpl->HungUp)
                throw SysError(FPath, EIO);
            return 0;
        }
        // Our pty while no one holds its other end: what came before is read, then nothing more.
        if (n < 0 && errno == EIO && FImpl->WatchFd >= 0)
            return 0;
        throw EError(n < 0 ? SysErrorText(FPath, errno) : FPath + ": the port was closed");
    }
}

std::size_t TSimPort::Write(const std::uint8_t* data, std::size_t count)
{
    for (;;) {
        const ssize_t n = write(FImpl->Fd, data, count);
        if (n > 0 || count == 0)
            return static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        throw SysError(FPath, n < 0 ? errno : EIO);
    }
}

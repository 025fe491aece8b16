#include "sim/SimPort.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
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
    int Fd = -1;      // ours: non-blocking, read and write
    int PeerFd = -1;  // the pty's updater end, held open; -1 for an attached port
    int WatchFd = -1; // readable when the updater has opened or closed the pty; -1 for an attached port
    int Holders = 0;  // the updater's descriptors open on the pty
    bool HungUp = false;  // the last wait saw the line hang up or fail
};

TSimPort::TSimPort() : FImpl(std::make_unique<TImpl>()) {}

bool TSimPort::CanCreatePty()
{
    return true;
}

std::unique_ptr<TSimPort> TSimPort::CreatePty(const std::string& linkPath)
{
    std::unique_ptr<TSimPort> port(new TSimPort);
    char name[PATH_MAX] = {};
    if (openpty(&port->FImpl->Fd, &port->FImpl->PeerFd, name, nullptr, nullptr) != 0)
        throw SysError("openpty", errno);
    port->FPath = name;
    SetFdFlags(port->FImpl->Fd, true, "pty");
    SetFdFlags(port->FImpl->PeerFd, false, port->FPath);
    // Raw on the updater's end too, so nothing is echoed or translated before it configures the line.
    SetLine(port->FImpl->PeerFd, port->FPath);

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
    for (int fd : {FImpl->WatchFd, FImpl->PeerFd, FImpl->Fd}) {
        if (fd >= 0)
            close(fd);
    }
}

void TSimPort::HandleWatch()
{
    if (FImpl->WatchFd < 0)
        return;
    bool closed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(FImpl->WatchFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((ev->mask & IN_OPEN) && FImpl->Holders++ == 0)
                ++FSessions.Begun;
            if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                closed = true;
                // Never below zero, so a close we missed the open of cannot end a later session early.
                if (FImpl->Holders > 0 && --FImpl->Holders == 0)
                    ++FSessions.Ended;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (closed)
        ioctl(FImpl->PeerFd, TIOCNXCL);
}

void TSimPort::DropQueued()
{
    if (FImpl->PeerFd >= 0) {
        tcflush(FImpl->PeerFd, TCIFLUSH);  // what the updater has not read yet
        tcflush(FImpl->Fd, TCIFLUSH);      // what it sent that we have not read yet
    } else {
        tcflush(FImpl->Fd, TCIOFLUSH);
    }
}

// A pty has no line to drain; a signal ends tcdrain on a real port like a set stop event would.
void TSimPort::DrainOutput(TEvent&)
{
    if (FImpl->PeerFd < 0)
        tcdrain(FImpl->Fd);
}

bool TSimPort::HasSessions() const
{
    return FImpl->WatchFd >= 0;
}

TSimPort::TReady TSimPort::Wait(TEvent& stop, TSimTime deadline, bool wantWrite)
{
    timespec timeout{};
    timespec* wait = nullptr;
    if (deadline != TSimTime::max()) {
        const auto left = std::max(deadline - TSimClock::now(), TSimClock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        wait = &timeout;
    }
    pollfd fds[3] = {
        {stop.Fd(), POLLIN, 0},
        {FImpl->Fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
        {FImpl->WatchFd, POLLIN, 0},
    };
    const nfds_t count = FImpl->WatchFd >= 0 ? 3 : 2;
    TReady ready;
    if (ppoll(fds, count, wait, nullptr) < 0) {
        if (errno == EINTR)
            return ready;
        throw SysError("poll", errno);
    }
    constexpr short kLost = POLLHUP | POLLERR | POLLNVAL;
    FImpl->HungUp = (fds[1].revents & kLost) != 0;
    ready.Stop = fds[0].revents != 0;
    ready.Input = (fds[1].revents & (POLLIN | kLost)) != 0;
    ready.Output = wantWrite && (fds[1].revents & POLLOUT) != 0;
    ready.Watch = count == 3 && fds[2].revents != 0;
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

#include "sim/SimPort.h"

#include "platform/Error.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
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
        throw EError(SysErrorText(path, errno));
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B38400) != 0 || cfsetospeed(&t, B38400) != 0 || tcsetattr(fd, TCSANOW, &t) != 0)
        throw EError(SysErrorText(path, errno));
}

void SetFdFlags(int fd, bool nonBlocking, const std::string& path)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, nonBlocking ? fl | O_NONBLOCK : fl) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        throw EError(SysErrorText(path, errno));
}

}  // namespace

std::unique_ptr<TSimPort> TSimPort::CreatePty(const std::string& linkPath)
{
    std::unique_ptr<TSimPort> port(new TSimPort);
    char name[PATH_MAX] = {};
    if (openpty(&port->FFd, &port->FPeerFd, name, nullptr, nullptr) != 0)
        throw EError(SysErrorText("openpty", errno));
    port->FPath = name;
    SetFdFlags(port->FFd, true, "pty");
    SetFdFlags(port->FPeerFd, false, port->FPath);
    // Raw on the updater's end too, so nothing is echoed or translated before it configures the line.
    SetLine(port->FPeerFd, port->FPath);

    port->FWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (port->FWatchFd < 0)
        throw EError(SysErrorText("inotify", errno));
    if (inotify_add_watch(port->FWatchFd, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        throw EError(SysErrorText(port->FPath, errno));

    if (!linkPath.empty()) {
        // A link left behind by an earlier run is replaced; anything else is not ours to remove.
        struct stat st {};
        if (lstat(linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw EError(linkPath + ": exists and is not a symbolic link");
            if (unlink(linkPath.c_str()) != 0)
                throw EError(SysErrorText(linkPath, errno));
        }
        if (symlink(name, linkPath.c_str()) != 0)
            throw EError(SysErrorText(linkPath, errno));
        port->FLinkPath = linkPath;
    }
    return port;
}

std::unique_ptr<TSimPort> TSimPort::Attach(const std::string& path)
{
    std::unique_ptr<TSimPort> port(new TSimPort);
    port->FPath = path;
    port->FFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->FFd < 0)
        throw EError(SysErrorText(path, errno));
    if (!isatty(port->FFd))
        throw EError(path + ": not a serial port or terminal");
    SetLine(port->FFd, path);
    tcflush(port->FFd, TCIOFLUSH);
    return port;
}

TSimPort::~TSimPort()
{
    if (!FLinkPath.empty()) {
        // Only our own link: another simulator may have taken the name since.
        char target[PATH_MAX];
        const ssize_t n = readlink(FLinkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == FPath)
            unlink(FLinkPath.c_str());
    }
    for (int fd : {FWatchFd, FPeerFd, FFd}) {
        if (fd >= 0)
            close(fd);
    }
}

void TSimPort::HandleWatch()
{
    if (FWatchFd < 0)
        return;
    bool closed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(FWatchFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((ev->mask & IN_OPEN) && FHolders++ == 0)
                ++FSessions.Begun;
            if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                closed = true;
                // Never below zero, so a close we missed the open of cannot end a later session early.
                if (FHolders > 0 && --FHolders == 0)
                    ++FSessions.Ended;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (closed)
        ioctl(FPeerFd, TIOCNXCL);
}

void TSimPort::DropQueued() const
{
    if (FPeerFd >= 0) {
        tcflush(FPeerFd, TCIFLUSH);  // what the updater has not read yet
        tcflush(FFd, TCIFLUSH);      // what it sent that we have not read yet
    } else {
        tcflush(FFd, TCIOFLUSH);
    }
}

void TSimPort::DrainOutput() const
{
    if (FPeerFd < 0)
        tcdrain(FFd);
}

#include "platform/SerialDevice.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// One helper thread per open device performs every pending operation: it
// ppoll()s the port (only for the directions that have work) and a wake-up
// event, with a time-out taken from the nearest deadline, so an idle port with
// a read pending sleeps until that read's total time-out.
//
// DSR is watched by sampling the modem status every 20 ms while a line-event
// wait is pending. TIOCMIWAIT would need no sampling, but a thread blocked in
// it is not woken by close(); only a signal without SA_RESTART interrupts it,
// and a process-wide signal handler is not something a port may install.

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;

constexpr auto kDsrSampleInterval = std::chrono::milliseconds(20);

class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (FFd >= 0)
            close(FFd);
        FFd = fd;
    }

private:
    int FFd;
};

template <typename F>
int RetryEintr(F call)
{
    int result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// A port without modem lines (a pseudo-terminal) answers the modem ioctls so.
bool NoModemLines(int error)
{
    return error == ENOTTY || error == EINVAL;
}

std::optional<TTime> Deadline(TTime start, std::uint32_t constantMs, std::uint32_t multiplierMs, std::size_t count)
{
    const std::uint64_t total = constantMs + static_cast<std::uint64_t>(multiplierMs) * count;
    if (total == 0)
        return std::nullopt;  // no total time-out
    return start + std::chrono::milliseconds(total);
}

}  // namespace

struct TSerialDevice::TImpl {
    struct TOp {
        bool Pending = false;
        TEvent* Done = nullptr;
        bool Ok = false;
        std::vector<std::uint8_t> Data;
        std::size_t Transferred = 0;
        std::optional<TTime> TotalDeadline;
        TTime LastByte{};
        std::uint32_t IntervalMs = 0;
        // Started after the port hung up: it can only end at its deadline.
        bool Dead = false;
    };

    std::string Path;
    TFd Fd;
    bool HasModemLines = false;

    mutable std::mutex Mutex;
    bool Open = true;
    bool Closing = false;
    bool HungUp = false;
    int Error = 0;
    TCommTimeouts Timeouts;

    TOp Read;
    TOp Write;

    bool LineArmed = false;
    bool LineDsr = false;  // DSR as last reported; a change from it completes the wait
    bool LinePending = false;
    TEvent* LineDone = nullptr;
    TTime NextSample{};

    TEvent Wake;
    std::thread Helper;

    void Complete(TOp& op, bool ok, int error)
    {
        op.Pending = false;
        op.Ok = ok;
        if (!ok) {
            Error = error;
            op.Transferred = 0;
        }
        op.Done->Set();
        op.Done = nullptr;
    }

    void CompleteLineWait()
    {
        LinePending = false;
        LineDone->Set();
        LineDone = nullptr;
    }

    // The op pending when the hang-up is noticed ends now; later ones see Dead
    // and wait for their deadline, so a caller re-issuing them does not spin.
    void NoteHangup(int error)
    {
        HungUp = true;
        if (Read.Pending && !Read.Dead)
            Complete(Read, Read.Transferred > 0, error);
        if (Write.Pending && !Write.Dead)
            Complete(Write, Write.Transferred > 0, error);
        if (LinePending && LineDsr) {
            LineDsr = false;
            CompleteLineWait();
        }
    }

    void DoRead(TTime now)
    {
        while (Read.Pending && Read.Transferred < Read.Data.size()) {
            const ssize_t got = read(Fd.Get(), Read.Data.data() + Read.Transferred, Read.Data.size() - Read.Transferred);
            if (got > 0) {
                Read.Transferred += static_cast<std::size_t>(got);
                Read.LastByte = now;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            // With VMIN 1 an empty non-blocking read is EAGAIN, so 0 is end of file.
            NoteHangup(got == 0 ? EIO : errno);
            return;
        }
        if (Read.Pending)
            Complete(Read, true, 0);
    }

    void DoWrite()
    {
        while (Write.Pending && Write.Transferred < Write.Data.size()) {
            const ssize_t put = write(Fd.Get(), Write.Data.data() + Write.Transferred, Write.Data.size() - Write.Transferred);
            if (put > 0) {
                Write.Transferred += static_cast<std::size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno == EAGAIN)
                return;
            NoteHangup(put == 0 ? EIO : errno);
            return;
        }
        if (Write.Pending)
            Complete(Write, true, 0);
    }

    bool SampleDsr(bool& dsr)
    {
        int status = 0;
        if (ioctl(Fd.Get(), TIOCMGET, &status) < 0)
            return false;
        dsr = (status & TIOCM_DSR) != 0;
        return true;
    }

    bool LineSampling() const { return LinePending && HasModemLines && LineArmed && !HungUp; }

    bool ReadTimedOut(TTime now) const
    {
        if (!Read.Pending)
            return false;
        if (Read.Transferred > 0 && Read.IntervalMs > 0 && now >= Read.LastByte + std::chrono::milliseconds(Read.IntervalMs))
            return true;
        return Read.TotalDeadline && now >= *Read.TotalDeadline;
    }

    bool WriteTimedOut(TTime now) const
    {
        return Write.Pending && Write.TotalDeadline && now >= *Write.TotalDeadline;
    }

    void CheckDeadlines(TTime now)
    {
        // Nothing to transfer: done without waiting for the port.
        if (Read.Pending && !Read.Dead && Read.Data.empty())
            Complete(Read, true, 0);
        if (Write.Pending && !Write.Dead && Write.Data.empty())
            Complete(Write, true, 0);
        // The helper may wake late under load: take what the port holds before
        // ending an operation on its time-out.
        if (ReadTimedOut(now) && !Read.Dead && !HungUp)
            DoRead(now);
        if (ReadTimedOut(now))
            Complete(Read, !Read.Dead, EIO);
        if (WriteTimedOut(now) && !Write.Dead && !HungUp)
            DoWrite();
        if (WriteTimedOut(now))
            Complete(Write, !Write.Dead, EIO);  // a short write, unless the port is gone
        if (LineSampling() && now >= NextSample) {
            bool dsr = false;
            SampleDsr(dsr);  // an unreadable status counts as DSR inactive
            NextSample = now + kDsrSampleInterval;
            if (dsr != LineDsr) {
                LineDsr = dsr;
                CompleteLineWait();
            }
        }
    }

    std::optional<TTime> NextWakeup() const
    {
        std::optional<TTime> next;
        auto consider = [&next](TTime t) {
            if (!next || t < *next)
                next = t;
        };
        if (Read.Pending) {
            if (Read.TotalDeadline)
                consider(*Read.TotalDeadline);
            if (Read.Transferred > 0 && Read.IntervalMs > 0)
                consider(Read.LastByte + std::chrono::milliseconds(Read.IntervalMs));
        }
        if (Write.Pending && Write.TotalDeadline)
            consider(*Write.TotalDeadline);
        if (LineSampling())
            consider(NextSample);
        return next;
    }

    void Run()
    {
        std::unique_lock lock(Mutex);
        for (;;) {
            Wake.Reset();
            if (Closing)
                return;
            const TTime now = TClock::now();
            CheckDeadlines(now);

            pollfd fds[2] = {{Wake.Fd(), POLLIN, 0}, {-1, 0, 0}};
            if (!HungUp) {
                if (Read.Pending && !Read.Dead)
                    fds[1].events |= POLLIN;
                if (Write.Pending && !Write.Dead)
                    fds[1].events |= POLLOUT;
                // Without work for the port it stays out: poll reports a hang-up unasked.
                if (fds[1].events)
                    fds[1].fd = Fd.Get();
            }
            timespec wait{};
            const std::optional<TTime> next = NextWakeup();
            if (next) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count();
                if (left > 0) {
                    wait.tv_sec = static_cast<time_t>(left / 1000000000);
                    wait.tv_nsec = static_cast<long>(left % 1000000000);
                }
            }

            lock.unlock();
            const int ready = ppoll(fds, 2, next ? &wait : nullptr, nullptr);
            const int pollError = errno;
            lock.lock();
            if (Closing)
                return;
            if (ready < 0) {
                if (pollError == EINTR)
                    continue;
                NoteHangup(pollError);
                continue;
            }
            const short revents = fds[1].revents;
            if (revents == 0 || HungUp)
                continue;
            const TTime after = TClock::now();
            if (revents & (POLLIN | POLLHUP | POLLERR))
                DoRead(after);
            if (!HungUp && (revents & (POLLOUT | POLLHUP | POLLERR)))
                DoWrite();
            if (!HungUp && (revents & (POLLHUP | POLLERR | POLLNVAL)))
                NoteHangup(EIO);
        }
    }

    void CancelAll()
    {
        if (Read.Pending)
            Complete(Read, false, ECANCELED);
        if (Write.Pending)
            Complete(Write, false, ECANCELED);
        if (LinePending)
            CompleteLineWait();
    }

    // Starts an operation: the helper takes it from here.
    TIoStart Start(TOp& op, std::size_t count, TEvent& done, const std::uint8_t* data)
    {
        std::lock_guard guard(Mutex);
        if (!Open || Closing) {
            Error = EBADF;
            return TIoStart::Failed;
        }
        if (op.Pending) {
            Error = EBUSY;
            return TIoStart::Failed;
        }
        done.Reset();
        const TTime now = TClock::now();
        op.Pending = true;
        op.Done = &done;
        op.Ok = false;
        op.Transferred = 0;
        op.Dead = HungUp;
        op.LastByte = now;
        if (data) {
            op.Data.assign(data, data + count);
            op.TotalDeadline = Deadline(now, Timeouts.WriteTotalConstantMs, Timeouts.WriteTotalMultiplierMs, count);
            op.IntervalMs = 0;
            // What the port takes at once goes out now rather than after the
            // helper's wake-up: an answer leaves as soon as it is sent. A write
            // taken whole has completed here and set its event.
            if (!HungUp) {
                DoWrite();
                if (!op.Pending)
                    return TIoStart::Pending;
            }
        } else {
            op.Data.resize(count);
            op.TotalDeadline = Deadline(now, Timeouts.ReadTotalConstantMs, Timeouts.ReadTotalMultiplierMs, count);
            op.IntervalMs = Timeouts.ReadIntervalMs;
        }
        Wake.Set();
        return TIoStart::Pending;
    }
};

std::unique_ptr<TSerialDevice> TSerialDevice::Open(const std::string& name)
{
    const std::string path = name.find('/') == std::string::npos ? "/dev/" + name : name;
    auto fail = [&path](int error) { return SysError(path, error); };

    TFd fd(RetryEintr([&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (fd.Get() < 0)
        throw fail(errno);
    // A regular file or /dev/null opens fine; the system's text for the failed
    // ioctl ("Inappropriate ioctl for device") would not tell the operator why.
    if (!isatty(fd.Get()))
        throw EError(path + ": not a serial port");
    if (ioctl(fd.Get(), TIOCEXCL) < 0)
        throw fail(errno);
    // TIOCEXCL does not hold against a privileged opener; the lock does.
    if (RetryEintr([&] { return flock(fd.Get(), LOCK_EX | LOCK_NB); }) < 0)
        throw fail(errno == EWOULDBLOCK ? EBUSY : errno);

    int status = 0;
    bool hasModemLines = true;
    if (ioctl(fd.Get(), TIOCMGET, &status) < 0) {
        if (!NoModemLines(errno))
            throw fail(errno);
        hasModemLines = false;
    }

    auto impl = std::make_unique<TImpl>();
    impl->Path = path;
    impl->HasModemLines = hasModemLines;
    impl->Fd.Reset(fd.Release());
    TImpl* raw = impl.get();
    std::unique_ptr<TSerialDevice> device(new TSerialDevice(std::move(impl)));
    raw->Helper = std::thread([raw] { raw->Run(); });
    return device;
}

TSerialDevice::TSerialDevice(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}

TSerialDevice::~TSerialDevice()
{
    Close();
}

const std::string& TSerialDevice::Path() const
{
    return FImpl->Path;
}

std::string TSerialDevice::DeviceNumbers() const
{
    std::lock_guard guard(FImpl->Mutex);
    struct stat info {};
    if (!FImpl->Open || ::fstat(FImpl->Fd.Get(), &info) != 0 || !S_ISCHR(info.st_mode))
        return {};
    return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
}

// Linux offers no way to size a tty's queues; its own buffers are larger than asked.
void TSerialDevice::SetQueueSizes(std::size_t, std::size_t) {}

void TSerialDevice::SetLineSettings()
{
    std::lock_guard guard(FImpl->Mutex);
    const int fd = FImpl->Fd.Get();
    auto fail = [this](int error) {
        FImpl->Error = error;
        return SysError(FImpl->Path, error);
    };
    if (!FImpl->Open)
        throw fail(EBADF);

    termios tio{};
    if (tcgetattr(fd, &tio) < 0)
        throw fail(errno);
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN 1 keeps an empty non-blocking read at EAGAIN, distinct from end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B38400) < 0 || cfsetospeed(&tio, B38400) < 0)
        throw fail(errno);
    if (RetryEintr([&] { return tcsetattr(fd, TCSANOW, &tio); }) < 0)
        throw fail(errno);
    // tcsetattr succeeds when any part was taken; check the parts that matter.
    termios got{};
    if (tcgetattr(fd, &got) < 0)
        throw fail(errno);
    if (cfgetospeed(&got) != B38400 || (got.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != CS8)
        throw fail(EINVAL);

    int rts = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &rts) < 0 && !NoModemLines(errno))
        throw fail(errno);
}

void TSerialDevice::SetTimeouts(const TCommTimeouts& timeouts)
{
    std::lock_guard guard(FImpl->Mutex);
    FImpl->Timeouts = timeouts;
}

void TSerialDevice::SetDtr(bool raised)
{
    std::lock_guard guard(FImpl->Mutex);
    int error = EBADF;
    if (FImpl->Open) {
        int dtr = TIOCM_DTR;
        if (ioctl(FImpl->Fd.Get(), raised ? TIOCMBIS : TIOCMBIC, &dtr) == 0 || NoModemLines(errno))
            return;
        error = errno;
    }
    FImpl->Error = error;
    throw SysError(FImpl->Path, error);
}

void TSerialDevice::ArmDsrEvents()
{
    std::lock_guard guard(FImpl->Mutex);
    int error = EBADF;
    if (FImpl->Open) {
        bool dsr = false;
        if (!FImpl->HasModemLines || FImpl->SampleDsr(dsr)) {
            FImpl->LineDsr = dsr;
            FImpl->LineArmed = true;
            return;
        }
        error = errno;
    }
    FImpl->Error = error;
    throw SysError(FImpl->Path, error);
}

bool TSerialDevice::ReadModemStatus(bool& dsr)
{
    std::lock_guard guard(FImpl->Mutex);
    dsr = false;
    if (!FImpl->Open) {
        FImpl->Error = EBADF;
        return false;
    }
    if (!FImpl->HasModemLines)
        return true;
    if (FImpl->SampleDsr(dsr))
        return true;
    FImpl->Error = errno;
    return false;
}

// Raw mode reports no parity or framing errors and the driver keeps no error
// state that stops I/O, so there is nothing to clear.
void TSerialDevice::ClearErrors() {}

TIoStart TSerialDevice::StartRead(std::size_t count, TEvent& done)
{
    return FImpl->Start(FImpl->Read, count, done, nullptr);
}

bool TSerialDevice::ReadResult(std::uint8_t* dest, std::uint32_t& count)
{
    std::lock_guard guard(FImpl->Mutex);
    const TImpl::TOp& op = FImpl->Read;
    count = 0;
    if (op.Pending) {
        FImpl->Error = EINPROGRESS;
        return false;
    }
    if (!op.Ok)
        return false;
    if (op.Transferred > 0)
        std::memcpy(dest, op.Data.data(), op.Transferred);
    count = static_cast<std::uint32_t>(op.Transferred);
    return true;
}

TIoStart TSerialDevice::StartWrite(const std::uint8_t* data, std::size_t count, TEvent& done)
{
    static const std::uint8_t kNothing = 0;
    return FImpl->Start(FImpl->Write, count, done, count ? data : &kNothing);
}

bool TSerialDevice::WriteResult(std::uint32_t& count)
{
    std::lock_guard guard(FImpl->Mutex);
    const TImpl::TOp& op = FImpl->Write;
    count = 0;
    if (op.Pending) {
        FImpl->Error = EINPROGRESS;
        return false;
    }
    if (!op.Ok)
        return false;
    count = static_cast<std::uint32_t>(op.Transferred);
    return true;
}

TIoStart TSerialDevice::StartLineEventWait(TEvent& done)
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open || FImpl->Closing) {
        FImpl->Error = EBADF;
        return TIoStart::Failed;
    }
    if (FImpl->LinePending) {
        FImpl->Error = EBUSY;
        return TIoStart::Failed;
    }
    // Without armed events, or without modem lines, nothing can complete the
    // wait: it stays pending until Close.
    done.Reset();
    FImpl->LinePending = true;
    FImpl->LineDone = &done;
    FImpl->NextSample = TClock::now();
    FImpl->Wake.Set();
    return TIoStart::Pending;
}

void TSerialDevice::Close()
{
    {
        std::lock_guard guard(FImpl->Mutex);
        if (!FImpl->Open || FImpl->Closing)
            return;
        FImpl->Closing = true;
        FImpl->Wake.Set();
    }
    if (FImpl->Helper.joinable())
        FImpl->Helper.join();

    std::lock_guard guard(FImpl->Mutex);
    FImpl->CancelAll();
    ioctl(FImpl->Fd.Get(), TIOCNXCL);
    FImpl->Fd.Reset();  // also releases the lock
    FImpl->Open = false;
}

bool TSerialDevice::IsOpen() const
{
    std::lock_guard guard(FImpl->Mutex);
    return FImpl->Open;
}

bool TSerialDevice::HungUp() const
{
    std::lock_guard guard(FImpl->Mutex);
    return FImpl->HungUp;
}

int TSerialDevice::LastError() const
{
    std::lock_guard guard(FImpl->Mutex);
    return FImpl->Error;
}

#include "platform/WholeFile.h"

#include "platform/Error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns one descriptor; Close() reports the error that a plain destructor must drop.
class TFileHandle {
public:
    explicit TFileHandle(int fd) : FFd(fd) {}
    TFileHandle(TFileHandle&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle()
    {
        if (FFd >= 0)
            ::close(FFd);
    }

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }

    // 0 or the errno of close(); the descriptor is gone either way.
    int Close()
    {
        const int fd = FFd;
        FFd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int FFd;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A name beside `path` that no one else uses: the same folder, so the rename stays atomic.
TFileHandle CreateTemporary(const std::string& path, std::string& tempPath)
{
    const std::string base = path + ".part-" + std::to_string(::getpid());
    for (int attempt = 0;; ++attempt) {
        tempPath = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        TFileHandle file(OpenRetrying(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (file.Valid() || errno != EEXIST || attempt == 100)
            return file;
    }
}

// Appends up to `count` bytes of fd to `out`, fewer only at the end of the file.
std::size_t ReadFrom(int fd, const std::string& path, TBytes& out, std::size_t count)
{
    std::uint8_t chunk[65536];
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SysError(path, errno);
        }
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

TFileReader::TFileReader(const std::string& path) : FPath(path), FFile(OpenRetrying(path.c_str(), O_RDONLY))
{
    if (FFile < 0)
        throw SysError(path, errno);
}

TFileReader::~TFileReader()
{
    ::close(static_cast<int>(FFile));
}

std::size_t TFileReader::ReadInto(TBytes& out, std::size_t count)
{
    return ReadFrom(static_cast<int>(FFile), FPath, out, count);
}

std::optional<TBytes> ReadWholeFileIfExists(const std::string& path, std::size_t maxBytes)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    TFileHandle file(OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (!file.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw SysError(path, errno);
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0)
        throw SysError(path, errno);
    if (S_ISDIR(info.st_mode))
        throw SysError(path, EISDIR);
    if (!S_ISREG(info.st_mode))
        throw EError(path + ": not a regular file");
    const auto tooLarge = [&] { return EError(path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
        throw tooLarge();
    TBytes bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    // One byte past the limit tells a file that grew since fstat.
    if (ReadFrom(file.Get(), path, bytes, maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1) > maxBytes)
        throw tooLarge();
    return bytes;
}

void WriteWholeFile(const std::string& path, const TBytes& bytes)
{
    std::string tempPath;
    TFileHandle file = CreateTemporary(path, tempPath);
    if (!file.Valid())
        throw SysError(path, errno);

    int error = 0;
    // A rewrite keeps the permissions of the file it replaces.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(file.Get(), old.st_mode & 07777) != 0)
        error = errno;
    std::size_t done = 0;
    while (done < bytes.size() && error == 0) {
        const ssize_t n = ::write(file.Get(), bytes.data() + done, bytes.size() - done);
        if (n >= 0)
            done += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && ::fsync(file.Get()) != 0)
        error = errno;
    const int closeError = file.Close();
    if (error == 0)
        error = closeError;
    if (error == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(tempPath.c_str());
        throw SysError(path, error);
    }

    // Makes the rename itself durable; the file is already replaced, so a failure here is no error.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    TFileHandle folderHandle(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (folderHandle.Valid())
        ::fsync(folderHandle.Get());
}

void AppendToFile(const std::string& path, const std::string& text)
{
    TFileHandle file(OpenRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666));
    if (!file.Valid())
        throw SysError(path, errno);
    ssize_t n;
    do
        n = ::write(file.Get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    // A second write would let another process's line in between: a short write is an error.
    int error = n < 0 ? errno : static_cast<std::size_t>(n) != text.size() ? ENOSPC : 0;
    const int closeError = file.Close();
    if (error == 0)
        error = closeError;
    if (error != 0)
        throw SysError(path, error);
}

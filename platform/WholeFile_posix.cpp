#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "platform/WholeFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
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

    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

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

EError NotRegular(const std::string& path)
{
    return EError(path + ": not a regular file");
}

bool Allowed(mode_t mode, TFileKind kind)
{
    return S_ISREG(mode) || (kind == TFileKind::RegularOrDevice && S_ISCHR(mode));
}

// Opened without waiting, then kept only when `kind` allows what it is; the descriptor
// blocks again afterwards, as its reads and writes expect.
TFileHandle OpenAs(const std::string& path, int flags, TFileKind kind, mode_t mode = 0)
{
    if (kind == TFileKind::Any)
        return TFileHandle(OpenRetrying(path.c_str(), flags, mode));
    TFileHandle file(OpenRetrying(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, mode));
    struct stat info {};
    if (!file.Valid()) {
        const int error = errno;
        // What a FIFO without a reader and a socket say to an open for writing.
        if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && !Allowed(info.st_mode, kind))
            throw NotRegular(path);
        throw SysError(path, error);
    }
    if (::fstat(file.Get(), &info) != 0)
        throw SysError(path, errno);
    if (S_ISDIR(info.st_mode))
        throw SysError(path, EISDIR);
    if (!Allowed(info.st_mode, kind))
        throw NotRegular(path);
    const int flagsNow = ::fcntl(file.Get(), F_GETFL);
    if (flagsNow < 0 || ::fcntl(file.Get(), F_SETFL, flagsNow & ~O_NONBLOCK) != 0)
        throw SysError(path, errno);
    return file;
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

TFileReader::TFileReader(const std::string& path, TFileKind kind) : FPath(path), FFile(-1)
{
    TFileHandle file = OpenAs(path, O_RDONLY, kind);
    if (!file.Valid())
        throw SysError(path, errno);
    FFile = file.Release();
}

TFileReader::~TFileReader()
{
    ::close(static_cast<int>(FFile));
}

std::size_t TFileReader::ReadInto(TBytes& out, std::size_t count)
{
    return ReadFrom(static_cast<int>(FFile), FPath, out, count);
}

void TFileReader::SeekTo(std::uint64_t offset)
{
    if (::lseek(static_cast<int>(FFile), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw SysError(FPath, errno);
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

namespace {

// The file a rewrite of `path` replaces: links are followed to the end, so a link stays a
// link and the file it leads to (perhaps shared) is the one rewritten. A link that leads
// nowhere yet names the file to create. Raises EError("<path>: <system reason>").
std::string ReplacedFile(const std::string& path)
{
    std::string file = path;
    // As many links as the system itself follows in one name before it gives up.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return file;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(file.c_str(), target, sizeof target);
        if (n < 0)
            throw SysError(path, errno);
        if (static_cast<std::size_t>(n) == sizeof target)
            throw SysError(path, ENAMETOOLONG);
        // A relative target starts from the folder that holds the link.
        const std::size_t slash = file.rfind('/');
        const std::string folder = target[0] == '/' || slash == std::string::npos ? "" : file.substr(0, slash + 1);
        file = folder + std::string(target, static_cast<std::size_t>(n));
    }
    throw SysError(path, ELOOP);
}

// 0, or why the existing `file` must not be replaced. The rename needs only the folder's
// write right, so the file's own is asked for here. A file without any write bit is
// read-only as its owner meant it: refused even to root, whom access() lets through.
int ReplaceRefused(const std::string& file, const struct stat& info)
{
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return EACCES;
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

void WriteWholeFile(const std::string& path, const TBytes& bytes)
{
    const std::string target = ReplacedFile(path);
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (replacing) {
        if (const int refused = ReplaceRefused(target, old); refused != 0)
            throw SysError(path, refused);
    }

    std::string tempPath;
    TFileHandle file = CreateTemporary(target, tempPath);
    if (!file.Valid())
        throw SysError(path, errno);

    int error = 0;
    // A rewrite keeps the permissions of the file it replaces.
    if (replacing && ::fchmod(file.Get(), old.st_mode & 07777) != 0)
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
    if (error == 0 && ::rename(tempPath.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(tempPath.c_str());
        throw SysError(path, error);
    }

    // Makes the rename itself durable; the file is already replaced, so a failure here is no error.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    TFileHandle folderHandle(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (folderHandle.Valid())
        ::fsync(folderHandle.Get());
}

namespace {

// Every appender takes this lock around its write and its repair. A lock cannot be waited
// for with a time limit, so it is tried again after short pauses; a holder keeps it for
// one write. 0, or the error that stops the append.
int LockForAppending(int fd)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // A file system without locks still takes the append; the repair checks the size itself.
        if (errno != EWOULDBLOCK)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(pause);
    }
}

// 0, or the error that ends the write short; `written` tells how much of `data` went out.
int WriteAll(int fd, const char* data, std::size_t size, std::size_t& written)
{
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 ? errno : ENOSPC;
    }
    return 0;
}

// 0, or the error that stops the append.
int AppendLocked(int fd, bool readable, const std::string& text)
{
    if (const int error = LockForAppending(fd); error != 0)
        return error;
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return errno;
    // A line another writer left unfinished is ended first, so this one stays whole.
    std::string line;
    char last = '\n';
    if (readable && before.st_size > 0) {
        const ssize_t n = ::pread(fd, &last, 1, before.st_size - 1);
        if (n < 0)
            return errno;
    }
    if (last != '\n')
        line = "\n";
    line += text;

    std::size_t written = 0;
    const int error = WriteAll(fd, line.data(), line.size(), written);
    struct stat after {};
    // Only this writer's bytes are cut: a file that grew otherwise is left as it is.
    if (error != 0 && written > 0 && ::fstat(fd, &after) == 0 &&
        after.st_size == before.st_size + static_cast<off_t>(written)) {
        // A cut that fails leaves them; the next line still starts on a line of its own.
        [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
    }
    return error;
}

}  // namespace

void AppendToFile(const std::string& path, const std::string& text)
{
    constexpr int kFlags = O_APPEND | O_CREAT;
    bool readable = true;
    TFileHandle file = [&] {
        try {
            return OpenAs(path, O_RDWR | kFlags, TFileKind::Regular, 0666);
        } catch (const EError& e) {
            // A file this user may only write to still takes lines; it is only not read back.
            if (e.Code() != EACCES)
                throw;
            readable = false;
            return OpenAs(path, O_WRONLY | kFlags, TFileKind::Regular, 0666);
        }
    }();
    int error = text.empty() ? 0 : AppendLocked(file.Get(), readable, text);
    const int closeError = file.Close();
    if (error == 0)
        error = closeError;
    if (error != 0)
        throw SysError(path, error);
}

std::uint64_t FreeSpaceAt(const std::string& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            throw SysError(path, errno);
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (::statvfs(folder.c_str(), &info) != 0)
            throw SysError(path, errno);
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::intptr_t whole_file::OpenOutput(const std::string& path, TFileKind kind)
{
    TFileHandle file = OpenAs(path, O_WRONLY | O_CREAT | O_TRUNC, kind, 0666);
    if (!file.Valid())
        throw SysError(path, errno);
    return file.Release();
}

int whole_file::WriteOutput(std::intptr_t file, const char* data, std::size_t size)
{
    std::size_t written = 0;
    return WriteAll(static_cast<int>(file), data, size, written);
}

void whole_file::CloseOutput(std::intptr_t file)
{
    ::close(static_cast<int>(file));
}

EError whole_file::DiskFull(const std::string& path)
{
    return SysError(path, ENOSPC);
}

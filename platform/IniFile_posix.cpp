#include "platform/IniFile.h"

#include "platform/Error.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns one descriptor; Close reports the result that a destructor would lose.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd = -1) : FFd(fd) {}
    ~TFileDescriptor() { Close(); }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    bool Close()
    {
        if (FFd < 0)
            return true;
        // Linux releases the descriptor even when close fails, so it is never retried.
        const bool ok = close(FFd) == 0;
        FFd = -1;
        return ok;
    }

private:
    int FFd;
};

bool WriteAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Folder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh, exclusively created file beside path; mkstemp would fix the mode at
// 0600, whereas open() lets the umask shape a new settings file as usual.
TFileDescriptor CreateSibling(const std::string& path, std::string& tempPath)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = path + ".tmp-";
        for (int i = 0; i < 6; ++i)
            tempPath += kLetters[pick(random)];
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return TFileDescriptor(fd);
    }
    return TFileDescriptor();
}

}  // namespace

bool TMemIniFile::ReadWholeFile(const std::string& path, std::string& content)
{
    TFileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw EError("Cannot open file " + path);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EError("Cannot open file " + path);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool TMemIniFile::ReplaceFile(const std::string& path, const std::string& content)
{
    std::string tempPath;
    TFileDescriptor fd = CreateSibling(path, tempPath);
    if (!fd.Valid())
        return false;

    // A rewrite keeps the permissions of the file it replaces.
    struct stat old {};
    bool ok = stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || fchmod(fd.Get(), old.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd.Get(), content) && fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && rename(tempPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tempPath.c_str());
        return false;
    }

    // Makes the rename itself durable; the file is already replaced, so a failure here is no error.
    TFileDescriptor folder(open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid())
        fsync(folder.Get());
    return true;
}

/*
 * Reads a whole file through a descriptor that closes itself on every way out, and replaces a file
 * through WriteWholeFile. The two report failure differently: reading returns false only for an
 * absent file and raises EError for other errors, while replacing turns an EError into false.
 */
#include "platform/IniFile.h"

#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <cerrno>
#include <fcntl.h>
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
    // Once closed, FFd is -1 and a further call returns true without touching the system, so the
    // destructor does nothing after an explicit Close.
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

}  // namespace

bool TMemIniFile::ReadWholeFile(const std::string& path, std::string& content)
{
    TFileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        // ENOTDIR means that a parent in the path is no folder, so the file cannot exist either.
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
        // The data is added to what content already holds; on an error part of the file may have
        // been appended.
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool TMemIniFile::ReplaceFile(const std::string& path, const std::string& content)
{
    try {
        WriteWholeFile(path, TBytes(content.begin(), content.end()));
        return true;
    } catch (const EError&) {
        return false;
    }
}

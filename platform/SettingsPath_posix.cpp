#include "platform/SettingsPath.h"

#include "platform/Error.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The home folder: $HOME, else the password database's entry of this user.
std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

std::string UserSettingsPath()
{
    // As XDG has it: a relative $XDG_CONFIG_HOME is invalid and ignored.
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        base = home + "/.config";
    }
    return base + "/software-update/software-update.ini";
}

const char* UserSettingsPlace()
{
    return "$XDG_CONFIG_HOME/software-update/software-update.ini (by default ~/.config/software-update/)";
}

bool FolderWritable(const std::string& folder)
{
    // Making a file in a folder takes write and search permission; the effective ids count.
    struct stat status {};
    return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string ExecutablePath()
{
    static constexpr char kSelf[] = "/proc/self/exe";
    // readlink does not say how long the target is: grow until it fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(kSelf, buffer.data(), buffer.size());
        if (n < 0)
            throw SysError(kSelf, errno);
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

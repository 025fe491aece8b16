#include "platform/SettingsPath.h"

#include "platform/Error.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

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

/*
 * Chooses a settings path by looking at the disk. SettingsPathBeside works on the text alone,
 * FindSettingsPath tests its result against the disk, and SettingsPath adds the one step that
 * changes anything.
 */
#include "platform/SettingsPath.h"

#include "platform/Utf8Path.h"

#include <system_error>

std::string SettingsPathBeside(const std::string& executablePath)
{
    const std::size_t slash = executablePath.find_last_of(kPathSeparators);
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = executablePath.rfind('.');
    // A last dot before the name belongs to a folder: in "/opt/v1.2/tool" the dot is at 7 and the
    // name starts at 10, so ".ini" is appended.
    if (dot == std::string::npos || dot < nameStart)
        return executablePath + ".ini";
    return executablePath.substr(0, dot + 1) + "ini";
}

std::string FindSettingsPath(const std::string& executablePath)
{
    const std::string beside = SettingsPathBeside(executablePath);
    std::error_code error;
    // A link counts as the file that the operator put there, even one that leads nowhere yet.
    if (std::filesystem::symlink_status(Utf8Path(beside), error).type() != std::filesystem::file_type::not_found)
        return beside;
    const std::filesystem::path folder = Utf8Path(beside).parent_path();
    // A bare file name has an empty parent, which means the current folder.
    if (FolderWritable(folder.empty() ? std::string(".") : Utf8Text(folder)))
        return beside;
    const std::string user = UserSettingsPath();
    return user.empty() ? beside : user;
}

std::string SettingsPath(const std::string& executablePath)
{
    const std::string path = FindSettingsPath(executablePath);
    if (path == UserSettingsPath()) {
        std::error_code ignored;  // the write at exit reports it, naming the file
        std::filesystem::create_directories(Utf8Path(path).parent_path(), ignored);
    }
    return path;
}

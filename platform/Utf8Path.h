#pragma once

#include <filesystem>
#include <string>

// The characters that end a folder in a path: "/", and where the system's paths take "\\"
// as a separator, that too.
inline constexpr const char* kPathSeparators =
    std::filesystem::path::preferred_separator == '\\' ? "/\\" : "/";

// Paths are UTF-8 text inside the programs. A std::filesystem::path made from a plain
// std::string reads it in the system's narrow encoding, which on Windows is an ANSI code
// page; these two go through UTF-8 on every system.

inline std::filesystem::path Utf8Path(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8Text(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

#pragma once

#include "platform/Types.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

// A fresh folder under the system's temporary folder, removed with everything in it.
// A folder that cannot be made raises, which fails the test that wanted it.
class TTempDir {
public:
    explicit TTempDir(const std::string& prefix = "upk-test")
    {
        // create_directory reports whether it made the folder, so a name taken meanwhile is skipped.
        std::random_device seed;
        std::mt19937_64 random(seed());
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::ostringstream name;
            name << prefix << "-" << std::hex << random();
            std::error_code error;
            if (std::filesystem::create_directory(base / name.str(), error)) {
                FPath = base / name.str();
                return;
            }
            if (error)
                throw std::runtime_error("create folder " + (base / name.str()).string() + ": " + error.message());
        }
        throw std::runtime_error("no free folder name under " + base.string());
    }
    ~TTempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& name) const { return (FPath / name).string(); }

private:
    std::filesystem::path FPath;
};

// A file's bytes as text; empty when it cannot be read.
inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteBytes(const std::filesystem::path& path, const TBytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

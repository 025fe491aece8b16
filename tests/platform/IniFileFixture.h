/*
 * Gives each test a temporary folder of its own, with helpers to store, load and list files there.
 * SetUp fills the folder and path that the helpers rely on, and TearDown releases the folder.
 */
#pragma once

#include "platform/IniFile.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// A settings file in a fresh folder of its own.
class IniFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTemp.emplace("inifile");
        FDir = FTemp->Path();
        FPath = (FDir / "software-update.ini").string();
    }
    void TearDown() override { FTemp.reset(); }

    // Binary mode keeps the line ends as given; the temporary stream closes with the statement, so
    // a later reader sees the whole text.
    void Store(const std::string& text) const { std::ofstream(FPath, std::ios::binary) << text; }
    static std::string Load(const std::string& path) { return ReadText(path); }
    std::vector<std::string> FolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(FDir))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<TTempDir> FTemp;
    std::filesystem::path FDir;
    std::string FPath;
};

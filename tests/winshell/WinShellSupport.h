#pragma once

#include "form/FormTable.h"
#include "platform/Utf8Path.h"
#include "platform/WideText.h"
#include "support/Files.h"
#include "updatefile/UpdateFile.h"
#include "winshell/Dialogs.h"
#include "winshell/ProgForm.h"
#include "winshell/Program.h"
#include "winshell/ShowMsg.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Answers the program's dialogs from a queue and remembers what they asked.
// An empty queue answers No, OK for messages, and Cancel for the file dialog.
class TDialogScript {
public:
    TDialogScript()
    {
        SetDialogAnswerer([this](const TDialogRequest& request) {
            Requests.push_back(request);
            if (!Replies.empty()) {
                TDialogReply reply = Replies.front();
                Replies.pop_front();
                return reply;
            }
            switch (request.Kind) {
            case TDialogKind::Question: return TDialogReply{TDialogAnswer::No, {}};
            case TDialogKind::OpenFile: return TDialogReply{TDialogAnswer::Cancel, {}};
            default: return TDialogReply{TDialogAnswer::Ok, {}};
            }
        });
    }
    ~TDialogScript() { SetDialogAnswerer(nullptr); }
    TDialogScript(const TDialogScript&) = delete;
    TDialogScript& operator=(const TDialogScript&) = delete;

    void Yes() { Replies.push_back({TDialogAnswer::Yes, {}}); }
    void No() { Replies.push_back({TDialogAnswer::No, {}}); }
    void Choose(const std::string& path) { Replies.push_back({TDialogAnswer::Ok, path}); }

    std::vector<std::string> Texts(TDialogKind kind) const
    {
        std::vector<std::string> texts;
        for (const auto& request : Requests)
            if (request.Kind == kind)
                texts.push_back(request.Text);
        return texts;
    }

    std::deque<TDialogReply> Replies;
    std::vector<TDialogRequest> Requests;
};

// A small update file: hardware 2.105 with revisions 3 and 7, software 1.2.0.3 and 1.2.0.4.
inline std::string WriteSampleFile(const std::filesystem::path& path, int pages = 12, std::uint16_t pageSize = 72)
{
    TPackOptions pack;
    pack.PageSize = pageSize;
    pack.HwMajor = 2;
    pack.HwMinor = 105;
    pack.HwRevision = 3;
    pack.HwList = {7, 3};
    pack.SwList = {0x1204, 0x1203};
    TBytes image(static_cast<std::size_t>(pages) * (pageSize - 8));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    WriteBytes(path, PackUpdateFile(image, pack));
    return Utf8Text(path);
}

// Ports named Serial1.. with the ports COM1..
inline std::vector<TPortEntry> Ports(int count)
{
    std::vector<TPortEntry> ports;
    for (int i = 1; i <= count; ++i)
        ports.push_back({"Serial" + std::to_string(i), "COM" + std::to_string(i)});
    return ports;
}

// A main window on a settings file in a folder of the test's own, shown
// without taking the focus, with the prompt window beside it.
class TWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTemp.emplace("winshell-test");
        FDir = FTemp->Path();
        FSettings = Utf8Text(FDir / "software-update.ini");
    }
    void TearDown() override
    {
        delete ShowMsgFrm;
        FForm.reset();
        SetDialogsSuppressed(false);
        // A quit message left by a test that closed the window belongs to no later test.
        MSG message;
        while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }

    void WriteSettings(const std::string& text) { WriteBytes(FSettings, TBytes(text.begin(), text.end())); }

    TFormProgFrm& Open(std::vector<TPortEntry> ports = Ports(2), TUpdater::TPortFactory factory = {})
    {
        TFormSetup setup;
        setup.SettingsPath = FSettings;
        setup.PortFactory = std::move(factory);
        setup.PortList = [ports](const std::vector<TPortEntry>& extra) {
            std::vector<TPortEntry> all = ports;
            all.insert(all.end(), extra.begin(), extra.end());
            return all;
        };
        FForm = std::make_unique<TFormProgFrm>(std::move(setup));
        ShowMsgFrm = new TShowMsgFrm(FForm->Handle());
        ShowWindow(FForm->Handle(), SW_SHOWNA);
        return *FForm;
    }

    void Click(std::string_view control) { SendMessageW(FForm->Control(control), BM_CLICK, 0, 0); }
    int Progress() { return static_cast<int>(SendMessageW(FForm->Control("ProgressBar1"), PBM_GETPOS, 0, 0)); }

    std::optional<TTempDir> FTemp;
    std::filesystem::path FDir;
    std::string FSettings;
    TDialogScript FDialogs;
    std::unique_ptr<TFormProgFrm> FForm;
};

#pragma once

#include "form/FormTable.h"
#include "form/WindowTestSupport.h"
#include "platform/Utf8Path.h"
#include "platform/WideText.h"
#include "winshell/Dialogs.h"
#include "winshell/ProgForm.h"
#include "winshell/Program.h"
#include "winshell/ShowMsg.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The system's question box as the window asks it: true for Yes.
inline bool AskYesNoBox(HWND owner, const std::string& caption, const std::string& question)
{
    return ShowDialogBox(owner, BoxRequest(TDialogKind::Question, caption, question)) == TDialogAnswer::Yes;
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

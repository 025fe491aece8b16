// The real system dialogs, driven by a hook as an operator would: the message
// boxes' captions, texts and buttons, and the file chooser's typed name.
#include "WinShellSupport.h"

#include "platform/WideText.h"
#include "winshell/Application.h"

#include <cwctype>

namespace {

// What a dialog showed, and the command that closed it.
struct TSeenDialog {
    std::string Caption;
    std::vector<std::string> Texts;  // its static texts
    std::vector<int> Buttons;        // the ids of its buttons
    int DefaultId = 0;
};

// Acts on every dialog (#32770) the thread activates, once it is up.
class TDialogHook {
public:
    using TAction = std::function<void(HWND dialog)>;
    explicit TDialogHook(TAction action)
    {
        Action() = std::move(action);
        FHook = SetWindowsHookExW(WH_CBT, Hook, nullptr, GetCurrentThreadId());
    }
    ~TDialogHook()
    {
        UnhookWindowsHookEx(FHook);
        Action() = nullptr;
    }
    TDialogHook(const TDialogHook&) = delete;
    TDialogHook& operator=(const TDialogHook&) = delete;
    bool Installed() const { return FHook != nullptr; }

private:
    static TAction& Action()
    {
        static TAction action;
        return action;
    }
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam)
    {
        if (code == HCBT_ACTIVATE) {
            HWND window = reinterpret_cast<HWND>(wParam);
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            // Acted on from the dialog's own loop, once it has finished setting up.
            if (std::wstring_view(name) == L"#32770")
                SetTimer(window, 1, 50, Act);
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static void CALLBACK Act(HWND dialog, UINT, UINT_PTR id, DWORD)
    {
        KillTimer(dialog, id);
        if (Action())
            Action()(dialog);
    }
    HHOOK FHook = nullptr;
};

BOOL CALLBACK SeeChild(HWND child, LPARAM param)
{
    auto& seen = *reinterpret_cast<TSeenDialog*>(param);
    wchar_t name[16] = {};
    wchar_t text[512] = {};
    GetClassNameW(child, name, 16);
    GetWindowTextW(child, text, 512);
    if (_wcsicmp(name, L"Button") == 0)
        seen.Buttons.push_back(GetDlgCtrlID(child));
    else if (_wcsicmp(name, L"Static") == 0 && text[0])
        seen.Texts.push_back(Narrow(text));
    return TRUE;
}

TSeenDialog Inspect(HWND dialog)
{
    TSeenDialog seen;
    wchar_t text[512] = {};
    GetWindowTextW(dialog, text, 512);
    seen.Caption = Narrow(text);
    EnumChildWindows(dialog, SeeChild, reinterpret_cast<LPARAM>(&seen));
    // The default button is the one drawn as such.
    for (int id : seen.Buttons)
        if ((GetWindowLongPtrW(GetDlgItem(dialog, id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            seen.DefaultId = id;
    return seen;
}

bool Shows(const TSeenDialog& seen, const std::string& text)
{
    return std::find(seen.Texts.begin(), seen.Texts.end(), text) != seen.Texts.end();
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class DialogsTest : public TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        SetDialogAnswerer(nullptr);  // the real dialogs
    }
};

TEST_F(DialogsTest, TheBoxesShowTheTitleTextAndButtonsAndReturnTheAnswer)
{
    TFormProgFrm& form = Open();
    std::vector<TSeenDialog> seen;
    int reply = IDYES;
    TDialogHook hook([&](HWND dialog) {
        seen.push_back(Inspect(dialog));
        PostMessageW(dialog, WM_COMMAND, reply, 0);
    });
    ASSERT_TRUE(hook.Installed());

    EXPECT_TRUE(AskYesNoBox(form.Handle(), "Title", "Go on?"));
    reply = IDNO;
    EXPECT_FALSE(AskYesNoBox(form.Handle(), "Title", "Go on?"));
    reply = IDOK;
    SetApplicationTitle("Программа");
    ShowException(std::make_exception_ptr(EError("COM5: Access denied")));
    ShowException(std::make_exception_ptr(EAbort("silent")));
    SetApplicationTitle(kDefaultTitle);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Caption, "Title");
    EXPECT_TRUE(Shows(seen[0], "Go on?"));
    EXPECT_EQ(seen[0].DefaultId, IDYES);
    EXPECT_NE(std::find(seen[0].Buttons.begin(), seen[0].Buttons.end(), IDNO), seen[0].Buttons.end());
    // The error display: the application's title, the message with its full stop, one OK.
    EXPECT_EQ(seen[2].Caption, "Программа");
    EXPECT_TRUE(Shows(seen[2], "COM5: Access denied."));
    EXPECT_EQ(std::find(seen[2].Buttons.begin(), seen[2].Buttons.end(), IDNO), seen[2].Buttons.end());
}

// A box open when the window is closed returns No at once, and the quit
// message still reaches the outermost loop.
TEST_F(DialogsTest, ClosingTheWindowUnderAnOpenBoxEndsItAsNo)
{
    TFormProgFrm& form = Open();
    int boxes = 0;
    TDialogHook hook([&](HWND) {
        ++boxes;
        PostMessageW(form.Handle(), WM_CLOSE, 0, 0);
    });
    EXPECT_FALSE(AskYesNoBox(form.Handle(), "Title", "Go on?"));
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(DialogsSuppressed());
    EXPECT_FALSE(AskYesNoBox(form.Handle(), "Title", "Never shown"));
    EXPECT_EQ(boxes, 1);
    MSG message;
    EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// "name" typed into the real file chooser, without extension, finds name.upk.
TEST_F(DialogsTest, ATypedNameWithoutExtensionFindsTheFile)
{
    const std::filesystem::path folder = FDir / "files";
    std::filesystem::create_directory(folder);
    const std::string file = WriteSampleFile(folder / "name.upk");
    WriteSettings("[Common]\r\nFileName=" + Utf8Text(folder / "old.upk") + "\r\n");
    TFormProgFrm& form = Open();

    std::vector<TSeenDialog> seen;
    TDialogHook hook([&](HWND dialog) {
        seen.push_back(Inspect(dialog));
        // The name field: a combo box on the system's dialog, an edit on older ones.
        HWND field = GetDlgItem(dialog, 0x47C);
        if (!field)
            field = GetDlgItem(dialog, 0x480);
        SetWindowTextW(field, L"name");
        SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    });
    Click("SpeedButton1");

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Caption, kOpenDialogTitle);
    EXPECT_EQ(Lower(form.ControlText("FileNameEdit")), Lower(file));
    EXPECT_EQ(form.Controls().ItemCount(TControlId::CLMemo), 2);
    EXPECT_EQ(form.Logic().Updater().DialogFileName(), form.ControlText("FileNameEdit"));
}

}  // namespace

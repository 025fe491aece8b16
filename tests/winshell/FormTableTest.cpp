// The form tables against the real controls: every control of both windows
// has its class, id, parent, place at 96 DPI, text, style, hint, colour,
// visibility and place in the keyboard order.
#include "WinShellSupport.h"

#include "platform/WideText.h"

#include <commctrl.h>

#include <algorithm>
#include <functional>

namespace {

std::string ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return Narrow(name);
}

std::string TextOf(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return Narrow(text);
}

// The system's class for each kind of control; the small ones of our own for the rest.
std::string ExpectedClass(TControlKind kind)
{
    switch (kind) {
    case TControlKind::Panel: return "UpkPanel";
    case TControlKind::Label: return "Static";
    case TControlKind::ComboBox: return "ComboBox";
    case TControlKind::Edit: return "Edit";
    case TControlKind::SpeedButton:
    case TControlKind::Button: return "Button";
    case TControlKind::ListBox: return "ListBox";
    case TControlKind::Shape: return "UpkShape";
    case TControlKind::ProgressBar: return "msctls_progress32";
    case TControlKind::Image: return "UpkImage";
    }
    return {};
}

// Where Tab goes, from the table alone: siblings by their place, a container's children before its next sibling.
void TabWalk(std::span<const TControlDesc> table, const char* parent, std::vector<std::string>& out)
{
    std::vector<const TControlDesc*> children;
    for (const TControlDesc& desc : table)
        if ((parent == nullptr) == (desc.Parent == nullptr) && (!parent || std::string_view(desc.Parent) == parent) &&
            desc.TabOrder >= 0 && desc.Visible)
            children.push_back(&desc);
    std::stable_sort(children.begin(), children.end(),
                     [](const TControlDesc* a, const TControlDesc* b) { return a->TabOrder < b->TabOrder; });
    for (const TControlDesc* child : children) {
        if (child->TabStop)
            out.push_back(child->Name);
        TabWalk(table, child->Name, out);
    }
}

void CheckControls(const TFormWindow& window, std::span<const TControlDesc> table)
{
    HDC dc = GetDC(window.Handle());
    int index = 0;
    for (const TControlDesc& desc : table) {
        SCOPED_TRACE(desc.Name);
        HWND control = window.Control(desc.Name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(window.NameOf(control), desc.Name);
        EXPECT_EQ(GetDlgCtrlID(control), TFormWindow::kFirstControlId + index++);
        EXPECT_EQ(ClassOf(control), ExpectedClass(desc.Kind));
        HWND parent = desc.Parent ? window.Control(desc.Parent) : window.Handle();
        EXPECT_EQ(GetParent(control), parent);

        // The place in the parent's client area; the window's own controls sit inside its margin.
        RECT rect;
        GetWindowRect(control, &rect);
        MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
        const int margin = desc.Parent ? 0 : window.Desc().Margin;
        TFormRect bounds{rect.left - margin, rect.top - margin, rect.right - rect.left, rect.bottom - rect.top};
        // The system sizes a drop-down list's closed box to its font (wine: two pixels more than asked for).
        if (desc.Kind == TControlKind::ComboBox) {
            EXPECT_NEAR(bounds.Height, desc.Bounds.Height, 2);
            bounds.Height = desc.Bounds.Height;
        }
        EXPECT_EQ(bounds, desc.Bounds);

        const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE);
        EXPECT_EQ((style & WS_VISIBLE) != 0, desc.Visible);
        EXPECT_EQ((style & WS_TABSTOP) != 0, desc.TabStop);
        switch (desc.Kind) {
        case TControlKind::Edit:
            EXPECT_EQ((style & ES_READONLY) != 0, desc.ReadOnly);
            break;
        case TControlKind::ListBox:
            EXPECT_EQ((style & LBS_SORT) == LBS_SORT, desc.Sorted);
            break;
        case TControlKind::ComboBox:
            EXPECT_EQ(style & 3, CBS_DROPDOWNLIST);
            break;
        default:
            break;
        }
        if (desc.Kind == TControlKind::Label || desc.Kind == TControlKind::Button ||
            desc.Kind == TControlKind::SpeedButton || desc.Kind == TControlKind::Edit) {
            EXPECT_EQ(TextOf(control), desc.Text);
        }
        EXPECT_EQ(window.ToolTipText(desc.Name), desc.Hint);

        // Every control that asks for the button face gets it from the window's colour answer.
        if (desc.Colour == TFormColour::ButtonFace) {
            const UINT message = desc.Kind == TControlKind::Edit     ? WM_CTLCOLORSTATIC
                                 : desc.Kind == TControlKind::ListBox ? WM_CTLCOLORLISTBOX
                                                                      : WM_CTLCOLOREDIT;
            SetBkColor(dc, RGB(1, 2, 3));
            EXPECT_NE(SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)),
                      0);
            EXPECT_EQ(GetBkColor(dc), GetSysColor(COLOR_BTNFACE));
        }

        // Every system control has the form's font; our own classes draw no text.
        if (ExpectedClass(desc.Kind).starts_with("Upk"))
            continue;
        LOGFONTW font{};
        ASSERT_TRUE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font), &font));
        EXPECT_EQ(Narrow(font.lfFaceName), window.Desc().FontName);
        EXPECT_EQ(font.lfHeight, window.Desc().FontHeight);
    }
    ReleaseDC(window.Handle(), dc);

    // Tab from control to control, round the window.
    std::vector<std::string> expected;
    TabWalk(table, nullptr, expected);
    std::vector<std::string> walked;
    HWND first = GetNextDlgTabItem(window.Handle(), nullptr, FALSE);
    for (HWND at = first; at && walked.size() <= table.size();) {
        walked.emplace_back(window.NameOf(at));
        at = GetNextDlgTabItem(window.Handle(), at, FALSE);
        if (at == first)
            break;
    }
    EXPECT_EQ(walked, expected);
}

class FormTableTest : public TWindowFixture {};

TEST_F(FormTableTest, TheMainWindowIsItsTable)
{
    TFormProgFrm& form = Open();
    CheckControls(form, MainFormControls());

    // A fixed dialog frame with a close box, no minimise or maximise box; the client area as given.
    const LONG_PTR style = GetWindowLongPtrW(form.Handle(), GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), WS_CAPTION | WS_SYSMENU);
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0);
    RECT client;
    GetClientRect(form.Handle(), &client);
    EXPECT_EQ(client.right, kMainWindow.ClientWidth);
    EXPECT_EQ(client.bottom, kMainWindow.ClientHeight);
    wchar_t caption[64];
    GetWindowTextW(form.Handle(), caption, 64);
    EXPECT_EQ(Narrow(caption), kDefaultTitle);

    // Centred by its frame on the work area.
    form.CentreOnWorkArea();
    RECT frame;
    GetWindowRect(form.Handle(), &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(form.Handle(), MONITOR_DEFAULTTONEAREST), &monitor);
    EXPECT_LE(std::abs((frame.left + frame.right) - (monitor.rcWork.left + monitor.rcWork.right)), 1);
    EXPECT_LE(std::abs((frame.top + frame.bottom) - (monitor.rcWork.top + monitor.rcWork.bottom)), 1);

    // The progress bar draws inside its border width; the bar starts at 0 of 100.
    HWND bar = form.Control("ProgressBar1");
    GetClientRect(bar, &client);
    const TControlDesc& barSpec = FormControl("ProgressBar1");
    EXPECT_EQ(client.right, barSpec.Bounds.Width - 2 * barSpec.BorderWidth);
    EXPECT_EQ(client.bottom, barSpec.Bounds.Height - 2 * barSpec.BorderWidth);
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 100);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 0);
}

TEST_F(FormTableTest, ThePromptIsItsTableAndOnlyHidesWhenClosed)
{
    Open();
    TShowMsgFrm& prompt = *ShowMsgFrm;
    EXPECT_FALSE(prompt.Visible());
    prompt.ShowPrompt("A title");
    ASSERT_TRUE(prompt.Visible());
    CheckControls(prompt, PromptFormControls());

    EXPECT_NE(GetWindowLongPtrW(prompt.Handle(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    RECT client;
    GetClientRect(prompt.Handle(), &client);
    EXPECT_EQ(client.right, kPromptWindow.ClientWidth + 2 * kPromptWindow.Margin);
    EXPECT_EQ(client.bottom, kPromptWindow.ClientHeight + 2 * kPromptWindow.Margin);
    wchar_t caption[64];
    GetWindowTextW(prompt.Handle(), caption, 64);
    EXPECT_EQ(Narrow(caption), "A title");

    // The close box hides it and it comes back; the button hides it too.
    SendMessageW(prompt.Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(prompt.Visible());
    ASSERT_TRUE(IsWindow(prompt.Handle()));
    prompt.ShowPrompt("Again");
    EXPECT_TRUE(prompt.Visible());
    SendMessageW(prompt.Control("Button1"), BM_CLICK, 0, 0);
    EXPECT_FALSE(prompt.Visible());
}

}  // namespace

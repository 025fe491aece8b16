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

// How many characters of the text the font has no glyph for.
int MissingGlyphs(HFONT font, const std::wstring& text)
{
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    std::vector<WORD> glyphs(text.size());
    const DWORD found = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                         GGI_MARK_NONEXISTING_GLYPHS);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    if (found == GDI_ERROR)
        return static_cast<int>(text.size());
    return static_cast<int>(std::count(glyphs.begin(), glyphs.end(), WORD{0xFFFF}));
}

void CheckControls(const TFormWindow& window, std::span<const TControlDesc> table)
{
    const TWindowDesc& form = window.Desc();
    HFONT named = CreateFontW(form.FontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                              Widen(form.FontName).c_str());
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

        // The place from the parent control's outer corner, or inside the window's client area and margin;
        // a closed drop-down list included.
        RECT rect;
        GetWindowRect(control, &rect);
        POINT origin{};
        if (desc.Parent) {
            RECT outer;
            GetWindowRect(parent, &outer);
            origin = {outer.left, outer.top};
        } else {
            ClientToScreen(parent, &origin);
            origin.x += window.Desc().Margin;
            origin.y += window.Desc().Margin;
        }
        const TFormRect bounds{rect.left - origin.x, rect.top - origin.y, rect.right - rect.left,
                               rect.bottom - rect.top};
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

        // Every system control has the form's font at the form's height, and a glyph for each character of
        // its text: the form's face, or another only where that face has none for the text.
        if (ExpectedClass(desc.Kind).starts_with("Upk"))
            continue;
        const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
        LOGFONTW face{};
        ASSERT_TRUE(GetObjectW(font, sizeof(face), &face));
        EXPECT_EQ(face.lfHeight, window.Desc().FontHeight);
        const std::wstring text = Widen(desc.Text);
        EXPECT_EQ(MissingGlyphs(font, text), 0);
        if (MissingGlyphs(named, text) == 0) {
            EXPECT_EQ(Narrow(face.lfFaceName), window.Desc().FontName);
        }
    }
    ReleaseDC(window.Handle(), dc);
    DeleteObject(named);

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

// The text of every wrapped label, laid out in the label's font as the window draws it, fits the label.
void CheckWrappedLabelsFit(const TFormWindow& window, std::span<const TControlDesc> table)
{
    for (const TControlDesc& desc : table) {
        if (desc.Kind != TControlKind::Label || !desc.WordWrap)
            continue;
        SCOPED_TRACE(desc.Name);
        HWND label = window.Control(desc.Name);
        RECT bounds;
        GetClientRect(label, &bounds);
        HDC dc = GetDC(label);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
        const std::wstring text = Widen(desc.Text);
        RECT laid = bounds;
        const int height = DrawTextW(dc, text.c_str(), -1, &laid, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(dc, old);
        ReleaseDC(label, dc);
        EXPECT_LE(height, bounds.bottom);
        EXPECT_LE(laid.right, bounds.right);
    }
}

TEST_F(FormTableTest, TheFirstFocusIsTheFirstControlInTheTabOrder)
{
    TFormProgFrm& form = Open();
    std::vector<std::string> order;
    TabWalk(MainFormControls(), nullptr, order);
    ASSERT_FALSE(order.empty());
    ShowWindow(form.Handle(), SW_SHOW);
    SetActiveWindow(form.Handle());
    EXPECT_EQ(GetFocus(), form.Control(order.front()));

    // Back from another window, the control that had the focus has it again.
    SetFocus(form.Control("FileNameEdit"));
    ShowWindow(ShowMsgFrm->Handle(), SW_SHOW);
    SetActiveWindow(ShowMsgFrm->Handle());
    EXPECT_EQ(GetFocus(), ShowMsgFrm->Control("Button1"));
    SetActiveWindow(form.Handle());
    EXPECT_EQ(GetFocus(), form.Control("FileNameEdit"));
}

TEST_F(FormTableTest, WrappedLabelsFitTheirTextInTheirFont)
{
    TFormProgFrm& form = Open();
    CheckWrappedLabelsFit(form, MainFormControls());
    CheckWrappedLabelsFit(*ShowMsgFrm, PromptFormControls());
}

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

// Panel5 as the panel paints itself, into a bitmap of its size: the system's sunken edge, two pixels wide,
// around the button face; Shape1 fills what is inside it and the border width.
TEST_F(FormTableTest, TheIndicatorSitsInsidePanel5sSunkenEdge)
{
    TFormProgFrm& form = Open();
    const TControlDesc& row = FormControl("Panel5");
    HWND panel = form.Control("Panel5");
    const int width = row.Bounds.Width, height = row.Bounds.Height;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageW(panel, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    const auto at = [&](int x, int y) { return GetPixel(dc, x, y); };
    const struct {
        int X, Y, Colour;
        const char* What;
    } pixels[] = {
        {0, 0, COLOR_BTNSHADOW, "outer line, top left"},
        {width / 2, 0, COLOR_BTNSHADOW, "outer line, top"},
        {0, height / 2, COLOR_BTNSHADOW, "outer line, left"},
        {1, 1, COLOR_3DDKSHADOW, "inner line, top left"},
        {width - 1, height - 1, COLOR_BTNHIGHLIGHT, "outer line, bottom right"},
        {width - 1, height / 2, COLOR_BTNHIGHLIGHT, "outer line, right"},
        {width - 2, height - 2, COLOR_3DLIGHT, "inner line, bottom right"},
        {kSingleBorderWidth, kSingleBorderWidth, COLOR_BTNFACE, "inside the edge"},
    };
    for (const auto& pixel : pixels)
        EXPECT_EQ(at(pixel.X, pixel.Y), GetSysColor(pixel.Colour)) << pixel.What;
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);

    const int inset = kSingleBorderWidth + row.BorderWidth;
    EXPECT_EQ(FormControl("Shape1").Bounds, (TFormRect{inset, inset, width - 2 * inset, height - 2 * inset}));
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

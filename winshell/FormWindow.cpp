#include "winshell/FormWindow.h"

#include "platform/Error.h"
#include "platform/WideText.h"
#include "winshell/Application.h"
#include "winshell/Resources.h"

#include <commctrl.h>

#include <algorithm>
#include <iterator>

namespace {

const wchar_t* const kFormClass = L"UpkFormWindow";
const wchar_t* const kPanelClass = L"UpkPanel";
const wchar_t* const kShapeClass = L"UpkShape";
const wchar_t* const kImageClass = L"UpkImage";
// SetWindowSubclass and RemoveWindowSubclass must be given the same procedure and number to mean
// the same subclass.
const UINT_PTR kProgressSubclass = 1;

HINSTANCE Instance()
{
    return GetModuleHandleW(nullptr);
}

// Width and height are scaled by themselves, not as the difference of scaled edges, so equal sizes
// in the table stay equal in pixels. At 144 dpi, Left 10 with offset 5 gives 22.5, rounded to 23,
// and Width 101 gives 152, so the right edge is 175.
RECT Scaled(const TFormRect& rect, int offset, int dpi)
{
    const int left = MulDiv(rect.Left + offset, dpi, 96);
    const int top = MulDiv(rect.Top + offset, dpi, 96);
    return {left, top, left + MulDiv(rect.Width, dpi, 96), top + MulDiv(rect.Height, dpi, 96)};
}

// Panels pass their children's notifications and colour requests on to the
// window, which knows every control by name.
bool IsForwarded(UINT message)
{
    switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
        return true;
    default:
        return false;
    }
}

// A panel: the button face with the table's edge and bevels; its children sit
// relative to its outer corner, so the frame is painted, not made a border.
void PaintPanel(HWND window, HDC dc, const TControlDesc* desc)
{
    RECT rect;
    GetClientRect(window, &rect);
    FillRect(dc, &rect, GetSysColorBrush(COLOR_BTNFACE));
    if (!desc)
        return;
    const int dpi = static_cast<int>(GetDpiForWindow(window));
    if (desc->SingleBorder)
        DrawEdge(dc, &rect, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    if (desc->BevelOuter != TBevel::None)
        DrawEdge(dc, &rect, desc->BevelOuter == TBevel::Raised ? BDR_RAISEDINNER : BDR_SUNKENOUTER,
                 BF_RECT | BF_ADJUST);
    const int border = MulDiv(desc->BorderWidth, dpi, 96);
    InflateRect(&rect, -border, -border);
    if (desc->BevelInner != TBevel::None)
        DrawEdge(dc, &rect, desc->BevelInner == TBevel::Raised ? BDR_RAISEDINNER : BDR_SUNKENOUTER, BF_RECT);
}

LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (IsForwarded(message))
        return SendMessageW(GetAncestor(window, GA_ROOT), message, wParam, lParam);
    const auto* desc = reinterpret_cast<const TControlDesc*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        PaintPanel(window, dc, desc);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_PRINTCLIENT:
        PaintPanel(window, reinterpret_cast<HDC>(wParam), desc);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The indicator: a circle as large as the control allows, filled with the
// colour kept in the window's user data, without an outline.
LRESULT CALLBACK ShapeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT rect;
        GetClientRect(window, &rect);
        FillRect(dc, &rect, GetSysColorBrush(COLOR_BTNFACE));
        // The shorter side is the diameter and the rest is split evenly: an area of 30 by 20 gives
        // a circle of 20 at left 5, top 0.
        const int side = std::min(rect.right, rect.bottom);
        const int left = (rect.right - side) / 2;
        const int top = (rect.bottom - side) / 2;
        HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(window, GWLP_USERDATA)));
        HGDIOBJ oldBrush = SelectObject(dc, brush);
        HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
        // Without a pen the ellipse leaves out its right and bottom edge.
        Ellipse(dc, left, top, left + side + 1, top + side + 1);
        // The old objects go back first, because a brush must not be deleted while it is selected
        // into a device context.
        SelectObject(dc, oldPen);
        SelectObject(dc, oldBrush);
        DeleteObject(brush);
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The decorative picture, loaded once as a DIB section and never released:
// it lives as long as the program.
const DIBSECTION* Picture()
{
    static DIBSECTION section{};
    // The initialiser runs once, so a failed load is remembered too and is not tried again at each
    // paint.
    static const bool loaded = [] {
        auto* bitmap = static_cast<HBITMAP>(LoadImageW(Instance(), MAKEINTRESOURCEW(IDB_DECORATIVE), IMAGE_BITMAP,
                                                       0, 0, LR_CREATEDIBSECTION));
        // GetObjectW fills a whole DIBSECTION only for a bitmap that is one. The size check thus
        // also ensures that bmBits, which ImageProc reads, was filled in.
        return bitmap && GetObjectW(bitmap, sizeof(section), &section) == sizeof(section);
    }();
    return loaded ? &section : nullptr;
}

// Stretches the picture over the whole client area without keeping its proportions, and falls back
// to the plain button face when there is no picture.
LRESULT CALLBACK ImageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT rect;
        GetClientRect(window, &rect);
        if (const DIBSECTION* picture = Picture()) {
            BITMAPINFO info{};
            info.bmiHeader = picture->dsBmih;
            SetStretchBltMode(dc, HALFTONE);
            // Windows asks for the brush origin to be set after choosing HALFTONE, or the brush
            // pattern may be misaligned.
            SetBrushOrgEx(dc, 0, 0, nullptr);
            StretchDIBits(dc, 0, 0, rect.right, rect.bottom, 0, 0, picture->dsBm.bmWidth, picture->dsBm.bmHeight,
                          picture->dsBm.bmBits, &info, DIB_RGB_COLORS, SRCCOPY);
        } else {
            FillRect(dc, &rect, GetSysColorBrush(COLOR_BTNFACE));
        }
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The progress bar's border width: its client area is inset on every side and
// the ring around it shows the button face.
LRESULT CALLBACK ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR border)
{
    switch (message) {
    case WM_NCCALCSIZE: {
        // With a nonzero wParam, lParam points to NCCALCSIZE_PARAMS, whose first rectangle is the
        // proposed window; otherwise it points to a plain RECT. The rectangle is shrunk in place,
        // and what is left of it becomes the client area.
        RECT* rect = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        // The border is in table units and scaled at each calculation: 2 at 144 dpi gives 3
        // pixels.
        const int inset = MulDiv(static_cast<int>(border), static_cast<int>(GetDpiForWindow(window)), 96);
        InflateRect(rect, -inset, -inset);
        return 0;
    }
    case WM_NCPAINT: {
        HDC dc = GetWindowDC(window);
        RECT outer;
        GetWindowRect(window, &outer);
        // GetWindowRect answers in screen coordinates, but a window device context starts at the
        // window's own corner.
        OffsetRect(&outer, -outer.left, -outer.top);
        RECT inner = outer;
        // Sending the message to the window itself runs the case above, so the painted ring cannot
        // differ from the inset of the client area.
        SendMessageW(window, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&inner));
        // With the client area cut out of the clipping region, filling the whole outer rectangle
        // touches only the ring and not the bar.
        ExcludeClipRect(dc, inner.left, inner.top, inner.right, inner.bottom);
        FillRect(dc, &outer, GetSysColorBrush(COLOR_BTNFACE));
        ReleaseDC(window, dc);
        return 0;
    }
    case WM_NCDESTROY:
        // The subclass has to go before the window does. The message still travels on to the bar's
        // own procedure below.
        RemoveWindowSubclass(window, ProgressProc, kProgressSubclass);
        break;
    default:
        break;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

// The reported length can exceed the real one, so it serves only to size the buffer, with one more
// for the terminator. The text is then cut to the count actually copied.
std::wstring WindowText(HWND window)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Whether the font draws every printable character of the text with a glyph of its own.
// A face the system cannot look into is trusted with Latin-1 only.
bool HasGlyphs(HFONT font, const std::wstring& text)
{
    std::wstring printable;
    // Control characters such as line breaks are left out: they have no glyph to look for and
    // would make a text of several lines seem undrawable.
    std::copy_if(text.begin(), text.end(), std::back_inserter(printable), [](wchar_t c) { return c >= L' '; });
    if (printable.empty())
        return true;
    // The screen's device context is borrowed just to ask about the font, so the old font is put
    // back before it is released.
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    std::vector<WORD> glyphs(printable.size());
    const DWORD found = GetGlyphIndicesW(dc, printable.c_str(), static_cast<int>(printable.size()), glyphs.data(),
                                         GGI_MARK_NONEXISTING_GLYPHS);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    if (found == GDI_ERROR)
        return std::all_of(printable.begin(), printable.end(), [](wchar_t c) { return c < 0x100; });
    // 0xFFFF is what GGI_MARK_NONEXISTING_GLYPHS stores for a character the font lacks; a single
    // one fails the whole text.
    return std::none_of(glyphs.begin(), glyphs.end(), [](WORD glyph) { return glyph == 0xFFFF; });
}

// The static's initialiser registers the classes once for the process, however many windows are
// made. A failed registration throws out through Create.
void RegisterClasses()
{
    static const bool registered = [] {
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        WNDCLASSEXW form{};
        form.cbSize = sizeof(form);
        form.hInstance = Instance();
        form.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        form.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        // Each class starts as a copy of form, so they share cursor, background and instance and
        // differ in name, procedure and icon.
        const auto register_ = [&](const wchar_t* name, WNDPROC proc, HICON icon) {
            WNDCLASSEXW windowClass = form;
            windowClass.lpszClassName = name;
            windowClass.lpfnWndProc = proc;
            windowClass.hIcon = icon;
            if (!RegisterClassExW(&windowClass))
                throw EError("Cannot register window class " + Narrow(name));
        };
        // LR_SHARED leaves the icon to the system, so nothing here destroys it.
        HICON icon = static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON, 0, 0,
                                                   LR_DEFAULTSIZE | LR_SHARED));
        // The form's own procedure is put in once the window has its object.
        register_(kFormClass, DefWindowProcW, icon);
        register_(kPanelClass, PanelProc, nullptr);
        register_(kShapeClass, ShapeProc, nullptr);
        register_(kImageClass, ImageProc, nullptr);
        return true;
    }();
    (void)registered;
}

}  // namespace

// Each control keeps a pointer to its description, not a copy, so the table behind the span must
// outlive this object. The handles stay null until Create.
TFormWindow::TFormWindow(const TWindowDesc& window, std::span<const TControlDesc> controls) : FWindow(window)
{
    FControls.reserve(controls.size());
    for (const TControlDesc& desc : controls)
        FControls.push_back({&desc, nullptr, desc.Colour, desc.TextColour, Widen(desc.Hint)});
}

TFormWindow::~TFormWindow()
{
    if (FHandle) {
        // With the user data cleared, WindowProc sends the messages of the destruction to the
        // default procedure, and HandleMessage is not called on an object that is being torn down.
        SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        DestroyWindow(FHandle);  // also the controls and the owned tool tip window
    }
    // Fonts and brushes are deleted only now, when the windows that used them are gone.
    for (HFONT font : {FFont, FFallbackFont})
        if (font)
            DeleteObject(font);
    for (auto& [colour, brush] : FBrushes)
        DeleteObject(brush);
}

// The class name is checked before the user data is read, because other windows keep other things
// there: a shape holds a colour, a panel its description. A null handle, another class or a window
// whose object is gone gives null.
TFormWindow* TFormWindow::FromHandle(HWND window)
{
    wchar_t name[32];
    if (!window || !GetClassNameW(window, name, 32) || wcscmp(name, kFormClass) != 0)
        return nullptr;
    return reinterpret_cast<TFormWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void TFormWindow::Create(DWORD style, DWORD exStyle, HWND owner)
{
    RegisterClasses();
    // Made with the shared procedure's class, then given this object before any control exists.
    FHandle = CreateWindowExW(exStyle, kFormClass, L"", style, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, owner, nullptr,
                              Instance(), nullptr);
    if (!FHandle)
        throw SysError(FWindow.Name, static_cast<int>(GetLastError()));
    // The object is stored before the procedure is swapped, so WindowProc finds it from its first
    // message on. The messages of the creation itself went to DefWindowProcW and do not reach
    // HandleMessage.
    SetWindowLongPtrW(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));

    // The tool tip window must exist before the controls, since CreateControl registers their
    // hints with it. TTS_NOPREFIX keeps an ampersand in a hint as it is.
    FToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FHandle, nullptr,
                               Instance(), nullptr);
    // Table order matters: a panel has to stand before its children, because ParentOf reads the
    // handle the panel got here. Control i gets the id kFirstControlId + i.
    for (std::size_t i = 0; i < FControls.size(); ++i)
        CreateControl(FControls[i], kFirstControlId + static_cast<int>(i));
    // The controls were created with no size; Layout gives them their fonts and places.
    Layout(Dpi());
    FixTabOrder();
}

// A parent name that is not in the table throws through Find. A parent not created yet would give
// a null handle, with which a child window cannot be made.
HWND TFormWindow::ParentOf(const TControl& control) const
{
    return control.Desc->Parent ? Find(control.Desc->Parent).Handle : FHandle;
}

// Translates the kind into a window class and styles, creates the control, then sets what can only
// be set on an existing window: a shape's colour, a bar's range and border, and the hint.
void TFormWindow::CreateControl(TControl& control, int id)
{
    const TControlDesc& desc = *control.Desc;
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS | (desc.Visible ? WS_VISIBLE : 0) | (desc.TabStop ? WS_TABSTOP : 0);
    DWORD exStyle = 0;
    const wchar_t* className = L"STATIC";
    void* param = nullptr;
    switch (desc.Kind) {
    case TControlKind::Panel:
        className = kPanelClass;
        style |= WS_CLIPCHILDREN;
        exStyle |= WS_EX_CONTROLPARENT;  // Tab walks into its children
        // PanelProc picks this pointer up in WM_NCCREATE and only reads through it; the const is
        // cast away just to fit the parameter's type.
        param = const_cast<TControlDesc*>(&desc);
        break;
    case TControlKind::Label:
        // A static centres text vertically only on one line: wrapped and centred text is drawn here.
        style |= SS_NOTIFY | SS_NOPREFIX;
        // The three ways exclude each other, because the static types share the same low style
        // bits and cannot be combined. SS_OWNERDRAW makes the label send WM_DRAWITEM, which ends
        // in DrawLabel.
        if (desc.WordWrap && desc.VAlign == TVAlign::Centre)
            style |= SS_OWNERDRAW;
        else if (desc.WordWrap)
            style |= SS_LEFT;
        else
            style |= SS_LEFTNOWORDWRAP | (desc.VAlign == TVAlign::Centre ? SS_CENTERIMAGE : 0);
        break;
    case TControlKind::ComboBox:
        className = L"COMBOBOX";
        style |= CBS_DROPDOWNLIST | WS_VSCROLL;
        break;
    case TControlKind::Edit:
        className = L"EDIT";
        style |= ES_AUTOHSCROLL | (desc.ReadOnly ? ES_READONLY : 0);
        exStyle |= WS_EX_CLIENTEDGE;
        break;
    case TControlKind::SpeedButton:
        className = L"BUTTON";
        style |= BS_PUSHBUTTON;
        break;
    case TControlKind::ListBox:
        className = L"LISTBOX";
        // Without LBS_NOINTEGRALHEIGHT the list would shrink to whole rows and miss the table's
        // height; without LBS_NOTIFY it would not report selections.
        style |= LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | (desc.Sorted ? LBS_SORT : 0);
        exStyle |= WS_EX_CLIENTEDGE;
        break;
    case TControlKind::Shape:
        className = kShapeClass;
        break;
    case TControlKind::ProgressBar:
        className = PROGRESS_CLASSW;
        break;
    case TControlKind::Button:
        className = L"BUTTON";
        style |= BS_PUSHBUTTON;
        break;
    case TControlKind::Image:
        className = kImageClass;
        break;
    }
    const std::wstring text = Widen(desc.Text);
    // For a child window the menu parameter carries the control's id.
    control.Handle = CreateWindowExW(exStyle, className, text.c_str(), style, 0, 0, 0, 0, ParentOf(control),
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), Instance(), param);
    if (!control.Handle)
        throw SysError(std::string(FWindow.Name) + "." + desc.Name, static_cast<int>(GetLastError()));

    // ShapeProc paints from the user data, so the colour must be there before the first paint.
    // White stands in when the colour has no fixed value.
    if (desc.Kind == TControlKind::Shape)
        SetWindowLongPtrW(control.Handle, GWLP_USERDATA, ColourRef(control.Colour, RGB(255, 255, 255)));
    if (desc.Kind == TControlKind::ProgressBar) {
        SendMessageW(control.Handle, PBM_SETRANGE32, 0, 100);
        SendMessageW(control.Handle, PBM_SETPOS, 0, 0);
        if (desc.BorderWidth > 0) {
            // The width travels unscaled as the subclass's reference data, so a change of dpi
            // needs no new subclass.
            SetWindowSubclass(control.Handle, ProgressProc, kProgressSubclass,
                              static_cast<DWORD_PTR>(desc.BorderWidth));
            // The bar's frame was worked out before the subclass was in place. SWP_FRAMECHANGED
            // makes Windows send WM_NCCALCSIZE again, and the inset takes effect.
            SetWindowPos(control.Handle, nullptr, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        }
    }
    if (!control.Hint.empty()) {
        // The constructor has already stored this hint, and SetControlHint returns early on an
        // equal text. Emptying the stored one first makes the call register a new tip.
        control.Hint.clear();
        SetControlHint(desc.Name, desc.Hint);
    }
}

// Does everything that depends on the dpi: fonts, window size and control places. It runs at
// creation and again at each change of dpi, always starting from the table's values, so rounding
// does not build up.
void TFormWindow::Layout(int dpi)
{
    HFONT font = CreateFontW(MulDiv(FWindow.FontHeight, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, Widen(FWindow.FontName).c_str());
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    HFONT fallback = nullptr;
    // The system's message font serves as the fallback, in the form's height and normal weight;
    // width 0 lets its width follow the height. If the metrics cannot be read there is no
    // fallback, and FontFor stays with the form's font.
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, static_cast<UINT>(dpi))) {
        LOGFONTW face = metrics.lfMessageFont;
        face.lfHeight = MulDiv(FWindow.FontHeight, dpi, 96);
        face.lfWidth = 0;
        face.lfWeight = FW_NORMAL;
        fallback = CreateFontIndirectW(&face);
    }
    for (HFONT* old : {&FFont, &FFallbackFont})
        if (*old)
            DeleteObject(*old);
    // Both members must hold the new fonts before the loop below, because FontFor tests and
    // returns them.
    FFont = font;
    FFallbackFont = fallback;
    SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (const TControl& control : FControls)
        SendMessageW(control.Handle, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(WindowText(control.Handle))), FALSE);

    // The margin counts on both sides: ClientWidth 400 with Margin 8 makes 416 units, or 624
    // pixels at 144 dpi. AdjustWindowRectExForDpi then adds the caption and borders that the
    // window's styles call for.
    RECT frame{0, 0, MulDiv(FWindow.ClientWidth + 2 * FWindow.Margin, dpi, 96),
               MulDiv(FWindow.ClientHeight + 2 * FWindow.Margin, dpi, 96)};
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(FHandle, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(FHandle, GWL_EXSTYLE)), static_cast<UINT>(dpi));
    SetWindowPos(FHandle, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    for (const TControl& control : FControls) {
        // A panel's children are placed from the panel's corner, which has already been moved, so
        // only controls directly on the window get the margin.
        const RECT rect = Scaled(control.Desc->Bounds, control.Desc->Parent ? 0 : FWindow.Margin, dpi);
        const int width = rect.right - rect.left;
        const int height = rect.bottom - rect.top;
        if (control.Desc->Kind != TControlKind::ComboBox) {
            MoveWindow(control.Handle, rect.left, rect.top, width, height, TRUE);
            continue;
        }
        // A drop-down list is as high as its font makes the selection field: the
        // field's item height is set so that the closed box has the table's height.
        const int dropped = MulDiv(160, dpi, 96);
        // The height given to a combo box covers its opened list as well, whereas GetWindowRect
        // below measures the closed box.
        MoveWindow(control.Handle, rect.left, rect.top, width, height + dropped, TRUE);
        // The box is measured again after each correction, at most three times, and the loop ends
        // early once the height fits. If the closed box is 24 high and 21 is wanted, the
        // difference is -3 and an item height of 18 becomes 15.
        for (int attempt = 0; attempt < 3; ++attempt) {
            RECT actual;
            GetWindowRect(control.Handle, &actual);
            const int difference = height - (actual.bottom - actual.top);
            if (difference == 0)
                break;
            // Index -1 means the selection field; other indexes would mean the rows of the list.
            const LRESULT item = SendMessageW(control.Handle, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
            SendMessageW(control.Handle, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), item + difference);
            MoveWindow(control.Handle, rect.left, rect.top, width, height + dropped, TRUE);
        }
    }
}

void TFormWindow::FixTabOrder()
{
    // Controls that take no focus keep their creation order, the later on top, as
    // a form paints them; those in the tab order follow, each parent's sorted by place.
    for (const TControl& control : FControls)
        if (control.Desc->TabOrder < 0)
            SetWindowPos(control.Handle, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Tab follows the order of siblings from the top down. Sending each control to the bottom in
    // ascending order leaves 0, 1, 2 standing as 0, 1, 2, below the controls that take no focus.
    std::vector<const TControl*> ordered;
    for (const TControl& control : FControls)
        if (control.Desc->TabOrder >= 0)
            ordered.push_back(&control);
    // The same number may occur under different parents. Mixing them does no harm, since each move
    // counts only among siblings, and the stable sort keeps equal ones in table order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const TControl* a, const TControl* b) {
        return a->Desc->TabOrder < b->Desc->TabOrder;
    });
    for (const TControl* control : ordered)
        SetWindowPos(control->Handle, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// FFocus is only a remembered handle, so it is used only while it is still a visible, enabled
// descendant of this window.
void TFormWindow::RestoreFocus()
{
    // As a dialog does: the control left focused when the window was deactivated, or
    // else the first one in the tab order; never the window itself, which takes no keys.
    HWND target = FFocus && IsChild(FHandle, FFocus) && IsWindowVisible(FFocus) && IsWindowEnabled(FFocus)
                      ? FFocus
                      : GetNextDlgTabItem(FHandle, nullptr, FALSE);
    // With no control to take it, the focus stays where it is.
    if (target)
        SetFocus(target);
}

// The fallback is chosen only when it really helps: the form's font lacks a glyph and the fallback
// has them all. A text that neither covers stays in the form's font.
HFONT TFormWindow::FontFor(const std::wstring& text) const
{
    if (!FFallbackFont || HasGlyphs(FFont, text) || !HasGlyphs(FFallbackFont, text))
        return FFont;
    return FFallbackFont;
}

int TFormWindow::Dpi() const
{
    // The call returns 0 for an invalid window; 96 then leaves the table's units unscaled.
    const UINT dpi = GetDpiForWindow(FHandle);
    return dpi ? static_cast<int>(dpi) : 96;
}

// The work area leaves out the taskbar, and its own origin is added because a second monitor need
// not start at 0. The window's present size is used, so the layout must be done first. A work area
// 1920 wide from 0 and a window 800 wide give left 560.
void TFormWindow::CentreOnWorkArea()
{
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(FHandle, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT frame;
    GetWindowRect(FHandle, &frame);
    const RECT& work = monitor.rcWork;
    const int left = work.left + ((work.right - work.left) - (frame.right - frame.left)) / 2;
    const int top = work.top + ((work.bottom - work.top) - (frame.bottom - frame.top)) / 2;
    SetWindowPos(FHandle, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Names are compared exactly, and an unknown one throws instead of giving null, so a misspelt name
// shows at its first use.
const TFormWindow::TControl& TFormWindow::Find(std::string_view name) const
{
    const auto found = std::find_if(FControls.begin(), FControls.end(),
                                    [&](const TControl& control) { return control.Desc->Name == name; });
    if (found == FControls.end())
        throw EError(std::string(FWindow.Name) + " has no control " + std::string(name));
    return *found;
}

TFormWindow::TControl& TFormWindow::Find(std::string_view name)
{
    // Reuses the const search; the const may be cast away because this overload runs on an object
    // that is not const.
    return const_cast<TControl&>(static_cast<const TFormWindow*>(this)->Find(name));
}

// Unlike Find it accepts any handle and returns null for one it does not know, since messages can
// come from windows that are not in the table.
const TFormWindow::TControl* TFormWindow::FindByHandle(HWND handle) const
{
    for (const TControl& control : FControls) {
        if (control.Handle == handle)
            return &control;
        // A combo box's list colours itself as its box does.
        if (control.Desc->Kind == TControlKind::ComboBox) {
            COMBOBOXINFO info{};
            info.cbSize = sizeof(info);
            if (GetComboBoxInfo(control.Handle, &info) && (info.hwndList == handle || info.hwndItem == handle))
                return &control;
        }
    }
    return nullptr;
}

HWND TFormWindow::Control(std::string_view name) const
{
    return Find(name).Handle;
}

std::string_view TFormWindow::NameOf(HWND control) const
{
    const TControl* found = FindByHandle(control);
    // FindByHandle also matches the inner windows of a combo box. The second test drops those, so
    // only a control's own handle has a name and anything else gives an empty one.
    return found && found->Handle == control ? std::string_view(found->Desc->Name) : std::string_view();
}

std::string TFormWindow::ControlText(std::string_view name) const
{
    HWND handle = Control(name);
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(handle)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(handle, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

void TFormWindow::SetControlText(std::string_view name, const std::string& text)
{
    HWND control = Control(name);
    const std::wstring wide = Widen(text);
    SetWindowTextW(control, wide.c_str());
    // A new text may need the other font, so the choice is made again each time. WM_SETFONT is
    // sent only when the font changes, which saves a redraw.
    HFONT font = FontFor(wide);
    if (reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)) != font)
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void TFormWindow::SetControlHint(std::string_view name, const std::string& hint)
{
    TControl& control = Find(name);
    std::wstring text = Widen(hint);
    if (text == control.Hint)
        return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    // TTF_SUBCLASS lets the tool tip watch the control's mouse messages by itself, and
    // TTF_IDISHWND says that uId is a window handle. The parent and uId together identify the
    // tool, so ToolTipText has to fill them in the same way.
    tool.uFlags = TTF_SUBCLASS | TTF_IDISHWND;
    tool.hwnd = GetParent(control.Handle);
    tool.uId = reinterpret_cast<UINT_PTR>(control.Handle);
    tool.lpszText = text.data();
    // The stored hint tells whether a tool is registered: an empty one means there is none. Going
    // from nothing to "Save" adds it, from "Save" to nothing deletes it, and from one text to
    // another updates it. Two empty texts do not get here, as equal ones returned above.
    if (control.Hint.empty())
        SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    else if (text.empty())
        SendMessageW(FToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    else
        SendMessageW(FToolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    // Stored last, because the choice above depends on the former hint.
    control.Hint = std::move(text);
}

// Asks the tool tip window instead of reading control.Hint, so the answer is what is really
// registered. A control without a tool gives an empty text.
std::string TFormWindow::ToolTipText(std::string_view name) const
{
    const TControl& control = Find(name);
    wchar_t buffer[1024] = {};
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = GetParent(control.Handle);
    tool.uId = reinterpret_cast<UINT_PTR>(control.Handle);
    tool.lpszText = buffer;
    if (!SendMessageW(FToolTip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)))
        return {};
    // The pointer is set again in case the first query changed it.
    tool.lpszText = buffer;
    SendMessageW(FToolTip, TTM_GETTEXTW, std::size(buffer), reinterpret_cast<LPARAM>(&tool));
    return Narrow(buffer);
}

TFormColour TFormWindow::ControlColour(std::string_view name) const
{
    return Find(name).Colour;
}

TFormColour TFormWindow::ControlTextColour(std::string_view name) const
{
    return Find(name).TextColour;
}

void TFormWindow::SetControlColour(std::string_view name, TFormColour colour)
{
    TControl& control = Find(name);
    if (control.Colour == colour)
        return;
    control.Colour = colour;
    // A shape paints from its user data, so the colour must be copied there. Labels, fields and
    // lists ask through ControlColours when they repaint, and for them the stored colour and the
    // InvalidateRect below are enough.
    if (control.Desc->Kind == TControlKind::Shape)
        SetWindowLongPtrW(control.Handle, GWLP_USERDATA, ColourRef(colour, RGB(255, 255, 255)));
    InvalidateRect(control.Handle, nullptr, TRUE);
}

void TFormWindow::SetControlTextColour(std::string_view name, TFormColour colour)
{
    TControl& control = Find(name);
    if (control.TextColour == colour)
        return;
    control.TextColour = colour;
    InvalidateRect(control.Handle, nullptr, TRUE);
}

// The button face is read from the system at each call, because the user can change it while the
// program runs. A colour without a fixed value gives the caller's fallback.
COLORREF TFormWindow::ColourRef(TFormColour colour, COLORREF fallback)
{
    if (colour == TFormColour::ButtonFace)
        return GetSysColor(COLOR_BTNFACE);
    const std::optional<TRgb> rgb = FixedColour(colour);
    return rgb ? RGB(rgb->Red, rgb->Green, rgb->Blue) : fallback;
}

// Each colour's brush is made once and kept until the destructor. Windows does not free the brush
// returned for a colour request, so making one per request would pile up handles.
HBRUSH TFormWindow::Brush(COLORREF colour)
{
    auto found = FBrushes.find(colour);
    if (found == FBrushes.end())
        found = FBrushes.emplace(colour, CreateSolidBrush(colour)).first;
    return found->second;
}

LRESULT TFormWindow::ControlColours(HDC dc, HWND handle, UINT message)
{
    const TControl* control = FindByHandle(handle);
    if (!control)
        return DefWindowProcW(FHandle, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(handle));
    // Labels and read-only fields stand on the button face; lists and boxes on the window colour.
    const COLORREF face = GetSysColor(message == WM_CTLCOLORSTATIC ? COLOR_BTNFACE : COLOR_WINDOW);
    // The same colour goes into the text background and the returned brush; otherwise the letters
    // would stand on patches of another colour.
    const COLORREF background = ColourRef(control->Colour, face);
    SetTextColor(dc, ColourRef(control->TextColour, GetSysColor(COLOR_WINDOWTEXT)));
    SetBkColor(dc, background);
    return reinterpret_cast<LRESULT>(Brush(background));
}

void TFormWindow::DrawLabel(const DRAWITEMSTRUCT& item)
{
    const TControl* control = FindByHandle(item.hwndItem);
    RECT rect = item.rcItem;
    // The label lets the panel's face show: it is that colour.
    FillRect(item.hDC, &rect, GetSysColorBrush(COLOR_BTNFACE));
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(item.hwndItem)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(item.hwndItem, text.data(), static_cast<int>(text.size()))));
    // The font is taken from the control, since SetControlText may have given it the fallback
    // font.
    HGDIOBJ oldFont = SelectObject(item.hDC, reinterpret_cast<HFONT>(SendMessageW(item.hwndItem, WM_GETFONT, 0, 0)));
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, ColourRef(control ? control->TextColour : TFormColour::Default,
                                     GetSysColor(COLOR_WINDOWTEXT)));
    const UINT format = DT_LEFT | DT_WORDBREAK | DT_NOPREFIX;
    RECT measured = rect;
    // DT_CALCRECT only measures and changes its rectangle, so it works on a copy and rect keeps
    // the full width. A text 30 high in a label of 50 moves down by 10; one taller than the label
    // starts at the top and is cut off below.
    const int height = DrawTextW(item.hDC, text.c_str(), -1, &measured, format | DT_CALCRECT);
    if (height < rect.bottom - rect.top)
        rect.top += (rect.bottom - rect.top - height) / 2;
    DrawTextW(item.hDC, text.c_str(), -1, &rect, format);
    SelectObject(item.hDC, oldFont);
}

// WindowProc enters here and not at DefaultHandling, which leaves one place ahead of the common
// handling.
LRESULT TFormWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefaultHandling(message, wParam, lParam);
}

// Cases that return are finished here, while those that break go on to DefWindowProcW.
LRESULT TFormWindow::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        // lParam is the sending control's handle and is zero for menu and accelerator commands,
        // which are dropped. The high word of wParam is the notification code, passed on with the
        // control's name.
        if (lParam) {
            const std::string_view name = NameOf(reinterpret_cast<HWND>(lParam));
            if (!name.empty())
                Command(name, HIWORD(wParam));
        }
        return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        return ControlColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), message);
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (item->CtlType == ODT_STATIC) {
            DrawLabel(*item);
            return TRUE;
        }
        break;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            // The focus is noted while the window is losing activation, for RestoreFocus to use
            // later. When it is not on a descendant, the earlier note stays.
            HWND focus = GetFocus();
            if (focus && IsChild(FHandle, focus))
                FFocus = focus;
        } else if (HIWORD(wParam) == 0) {
            // A nonzero high word means the window is minimised; the focus is then left alone.
            RestoreFocus();
        }
        // DefWindowProcW would put the focus on the window itself and so undo RestoreFocus.
        return 0;
    case WM_SETFOCUS:
        RestoreFocus();
        return 0;
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        // Layout works out the new size from the table, so only the position is taken from the
        // suggested rectangle.
        Layout(HIWORD(wParam));
        SetWindowPos(FHandle, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(FHandle, message, wParam, lParam);
}

LRESULT CALLBACK TFormWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    TFormWindow* self = reinterpret_cast<TFormWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The pointer is null once the destructor has cleared it, and the message then gets the
    // default treatment.
    if (!self)
        return DefWindowProcW(window, message, wParam, lParam);
    // No exception may cross the system's code: what escapes goes to the error display.
    try {
        return self->HandleMessage(message, wParam, lParam);
    } catch (...) {
        ShowException(std::current_exception());
        // The handler's result was lost with the exception, so 0 stands in for it.
        return 0;
    }
}

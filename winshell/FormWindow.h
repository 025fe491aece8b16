#pragma once

#include "form/FormTable.h"

#include <windows.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A top-level window built from a form table with the system's own controls:
// panels, labels, combo boxes, edits, buttons, list boxes, the indicator
// circle, a progress bar and a picture, each with its id, hint (tool tip),
// colours and place in the tab order. Geometry follows the window's DPI. The
// main window and the prompt window are both one of these.
//
// Threading contract: main thread only.
class TFormWindow {
public:
    TFormWindow(const TWindowDesc& window, std::span<const TControlDesc> controls);
    virtual ~TFormWindow();  // destroys the window and its controls
    TFormWindow(const TFormWindow&) = delete;
    TFormWindow& operator=(const TFormWindow&) = delete;

    HWND Handle() const { return FHandle; }
    const TWindowDesc& Desc() const { return FWindow; }
    // A control by its name in the table; raises EError when there is none.
    HWND Control(std::string_view name) const;
    // The control's name, or empty for a window that is none of this form's.
    std::string_view NameOf(HWND control) const;
    // The control's id (GWLP_ID): its place in the table plus kFirstControlId.
    static constexpr int kFirstControlId = 100;

    std::string ControlText(std::string_view name) const;
    void SetControlText(std::string_view name, const std::string& text);
    // The tool tip shown for the control; empty: none.
    std::string ToolTipText(std::string_view name) const;
    void SetControlHint(std::string_view name, const std::string& hint);
    TFormColour ControlColour(std::string_view name) const;
    TFormColour ControlTextColour(std::string_view name) const;
    void SetControlColour(std::string_view name, TFormColour colour);
    void SetControlTextColour(std::string_view name, TFormColour colour);

    // Puts the window's frame in the middle of its monitor's work area.
    void CentreOnWorkArea();
    int Dpi() const;
    // The form's colours as the system draws them.
    static COLORREF ColourRef(TFormColour colour, COLORREF fallback);

    // Finds the window object of a handle made by this class, or null.
    static TFormWindow* FromHandle(HWND window);

protected:
    // Makes the window, hidden, and its controls. Call from the derived constructor.
    void Create(DWORD style, DWORD exStyle, HWND owner);
    // The derived window's messages; the default handles the rest.
    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // A control's notification (WM_COMMAND's code), by the control's name.
    virtual void Command(std::string_view /*control*/, int /*code*/) {}

private:
    struct TControl {
        const TControlDesc* Desc = nullptr;
        HWND Handle = nullptr;
        TFormColour Colour = TFormColour::Default;
        TFormColour TextColour = TFormColour::Default;
        std::wstring Hint;
    };

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControl(TControl& control, int id);
    void Layout(int dpi);
    void FixTabOrder();
    void RestoreFocus();
    // The form's font, or the system's dialog font when the form's face has no glyphs for the text.
    HFONT FontFor(const std::wstring& text) const;
    LRESULT ControlColours(HDC dc, HWND control, UINT message);
    void DrawLabel(const DRAWITEMSTRUCT& item);
    const TControl& Find(std::string_view name) const;
    TControl& Find(std::string_view name);
    const TControl* FindByHandle(HWND handle) const;
    HWND ParentOf(const TControl& control) const;
    HBRUSH Brush(COLORREF colour);

    const TWindowDesc& FWindow;
    std::vector<TControl> FControls;
    HWND FHandle = nullptr;
    HWND FToolTip = nullptr;
    HFONT FFont = nullptr;
    HFONT FFallbackFont = nullptr;  // the system's message face at the form's height
    HWND FFocus = nullptr;  // the control that had the focus when the window was last deactivated
    std::map<COLORREF, HBRUSH> FBrushes;
};

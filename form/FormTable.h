#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The two windows as data: every control's name, kind, parent, place, texts,
// hint, colour, visibility and tab order, and the fixed texts around them.
// Both front-ends build their windows from these tables and nothing else, so
// the Qt window and the Win32 window cannot drift apart; the form tests of
// both read their expectations from here too.
//
// Geometry is in pixels at 96 DPI, relative to the parent's outer top-left
// corner (the window's client area for top-level controls). Aligned controls
// carry the place their alignment gives them: Shape1 fills Panel5 inside its
// sunken edge and border width, Image1 fills Panel4 inside its bevel and border.
//
// Threading contract: constant data, safe from any thread.

enum class TControlKind {
    Panel,        // a plain container with bevels and an optional line
    Label,        // static text
    ComboBox,     // drop-down list without typing
    Edit,         // single-line text field
    SpeedButton,  // flat button that never takes the focus
    ListBox,      // list of lines
    Shape,        // a filled circle, no outline
    ProgressBar,
    Button,       // push button
    Image,        // a picture stretched to the control
};

enum class TBevel { None, Raised, Lowered };

// A panel's single border is the system's sunken client edge: a dark line in
// a darker one at the top and left, a light line in a lighter one at the
// bottom and right, each one pixel.
inline constexpr int kSingleBorderWidth = 2;

// Colours the form names; the front-end maps them to its own.
enum class TFormColour {
    Default,     // what the control kind has by itself
    ButtonFace,  // the system's button-face colour
    Red,         // clRed: labels' text, the port list after a failed open
    Green,       // clGreen: the activity indicator's first colour
    Yellow,      // clYellow: the activity indicator's second colour
};

// A colour by its red, green and blue parts.
struct TRgb {
    std::uint8_t Red = 0;
    std::uint8_t Green = 0;
    std::uint8_t Blue = 0;
    friend bool operator==(const TRgb&, const TRgb&) = default;
};

// The colour both windows paint for a fixed colour of the form; nothing for
// the ones the system or the control kind decides (Default, ButtonFace).
std::optional<TRgb> FixedColour(TFormColour colour);

enum class TVAlign { Top, Centre };

// The main window's controls, in the order of its table. The identifiers and
// the table's names come from this one list, and FormTable.cpp checks at
// compile time that row N of the table is the list's control N; so a control
// named in code through its identifier is one the table has.
#define UPK_MAIN_FORM_CONTROLS(X)                                                                              \
    X(Panel1) X(Label11) X(ComboBox1) X(Label3) X(FileNameEdit) X(SpeedButton1) X(Label5) X(CLMemo)             \
    X(PortNameCombo) X(Label4) X(Label6) X(SCLMemo) X(Label8) X(Label1) X(Panel2) X(Panel5) X(Shape1)          \
    X(ProgressBar1) X(BitBtn1) X(Panel3) X(Panel4) X(Image1)

enum class TControlId {
#define UPK_CONTROL_ID(name) name,
    UPK_MAIN_FORM_CONTROLS(UPK_CONTROL_ID)
#undef UPK_CONTROL_ID
};

inline constexpr std::size_t kMainControlCount = 0
#define UPK_CONTROL_COUNT(name) +1
    UPK_MAIN_FORM_CONTROLS(UPK_CONTROL_COUNT)
#undef UPK_CONTROL_COUNT
    ;

struct TFormRect {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    friend bool operator==(const TFormRect&, const TFormRect&) = default;
};

struct TControlDesc {
    const char* Name;
    TControlKind Kind;
    const char* Parent;  // nullptr: the window itself
    TFormRect Bounds;
    const char* Text = "";  // caption or initial text (UTF-8)
    const char* Hint = "";  // tool tip; empty: none
    TFormColour Colour = TFormColour::Default;      // background (fill, for the shape)
    TFormColour TextColour = TFormColour::Default;  // text
    bool Visible = true;
    int TabOrder = -1;  // place among its siblings in the keyboard order; -1: takes no focus
    bool TabStop = false;  // reached with Tab
    // Kind-specific settings.
    bool ReadOnly = false;      // Edit
    bool Sorted = false;        // ListBox
    bool WordWrap = false;      // Label
    bool Transparent = false;   // Label
    TVAlign VAlign = TVAlign::Top;  // Label
    TBevel BevelInner = TBevel::None;  // Panel
    TBevel BevelOuter = TBevel::None;  // Panel
    int BorderWidth = 0;        // Panel, ProgressBar: space inside the frame
    bool SingleBorder = false;  // Panel: the single border, a sunken edge of kSingleBorderWidth pixels
};

// The window itself.
struct TWindowDesc {
    const char* Name;
    int ClientWidth;
    int ClientHeight;
    int Margin;            // space between the frame and the controls' area on every side
    bool StaysOnTop;
    const char* FontName;  // "MS Sans Serif"
    int FontHeight;        // -11: 8 points at 96 DPI
};

extern const TWindowDesc kMainWindow;
extern const TWindowDesc kPromptWindow;

// The main window's controls in creation order (a parent before its children).
std::span<const TControlDesc> MainFormControls();
// The prompt window's controls, in creation order.
std::span<const TControlDesc> PromptFormControls();
// The control of that name in either table; throws EError when there is none.
const TControlDesc& FormControl(std::string_view name);
const TControlDesc& PromptControl(std::string_view name);
// The main window's control by its identifier, and its name in the table.
const TControlDesc& FormControl(TControlId id);
const char* ControlName(TControlId id);
// The identifier of the main window's control of that name, or nothing.
std::optional<TControlId> FindControlId(std::string_view name);

// The actions of the Start/Stop button; neither has a shortcut or a hint.
struct TActionDesc {
    const char* Name;
    const char* Caption;
};
extern const TActionDesc kActionStart;
extern const TActionDesc kActionStop;

// Fixed texts of the windows (UTF-8).
extern const char* const kDefaultTitle;          // "Software Update"
extern const char* const kOpenDialogTitle;       // the file chooser's title
extern const char* const kOpenDialogFilterName;  // its one filter entry, the pattern in brackets
extern const char* const kOpenDialogPattern;     // "*.upk"
extern const char* const kOpenDialogDefaultExt;  // "UPK", added to a typed name without one
extern const char* const kPowerCyclePrompt;      // the prompt window's text
extern const char* const kCancelledLabelText;    // "Version check is cancelled"
extern const char* const kInitialProgressCaption;  // Label1's text at start

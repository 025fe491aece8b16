/*
 * Holds both windows' layouts and fixed texts as constant tables and hands out views, references
 * and lookups into them. The main table's rows, the TControlId values and the generated name list
 * share one order, which a static_assert checks while compiling. That lets a lookup by identifier
 * index the table directly and a lookup by name turn a row number into an identifier. The prompt
 * window's table has no identifiers and is searched by name. Nothing here changes at run time, so
 * returned references and spans stay valid for the whole program.
 */
#include "form/FormTable.h"

#include "platform/Error.h"

#include <algorithm>
#include <iterator>
#include <string>

// These const objects get external linkage from the header's extern declarations; without one, a
// new constant here would be local to this file. The sizes equal what the top-level controls
// occupy: Panel1 and Panel3 are 313 + 199 = 512 wide.
const TWindowDesc kMainWindow{"FormProgFrm", 512, 340, 0, false, "MS Sans Serif", -11};
// The prompt's controls fill these 352 by 88 pixels completely (56 + 32 = 88 high), leaving no
// room in them for the margin of 8.
const TWindowDesc kPromptWindow{"ShowMsgFrm", 352, 88, 8, true, "MS Sans Serif", -11};

// TFormLogic stores the address of its bound action, so these must keep static storage.
const TActionDesc kActionStart{"ActionStart", "Start"};
const TActionDesc kActionStop{"ActionStop", "Stop"};

const char* const kDefaultTitle = "Software Update";
const char* const kOpenDialogTitle = "Выберите исходный файл с программой";
const char* const kOpenDialogFilterName = "Загрузочные файлы (*.upk)";
const char* const kOpenDialogPattern = "*.upk";
const char* const kOpenDialogDefaultExt = "UPK";
const char* const kPowerCyclePrompt =
    "The mode of software updating  is included. Switch on device. If he is already included, switch off him "
    "for 10-20 seconds, then again switch on.";
// Label4 and Label8 repeat these words as literals in their rows, so a change of wording has to be
// made in all three places.
const char* const kCancelledLabelText = "Version check is cancelled";
const char* const kInitialProgressCaption = "Update Progress:";

namespace {

using K = TControlKind;
using C = TFormColour;

// Designated initialisers keep each row readable as the form's own line.
constexpr TControlDesc kMainControls[] = {
    {.Name = "Panel1", .Kind = K::Panel, .Parent = nullptr, .Bounds = {0, 0, 313, 340}, .TabOrder = 0,
     .BevelInner = TBevel::Raised},
    {.Name = "Label11", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 8, 97, 21}, .Text = "Port:",
     .VAlign = TVAlign::Centre},
    {.Name = "ComboBox1", .Kind = K::ComboBox, .Parent = "Panel1", .Bounds = {112, 8, 193, 21},
     .Hint = "Communication port", .Colour = C::ButtonFace, .TabOrder = 0, .TabStop = true},
    {.Name = "Label3", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 40, 19, 13}, .Text = "File:",
     .VAlign = TVAlign::Centre},
    {.Name = "FileNameEdit", .Kind = K::Edit, .Parent = "Panel1", .Bounds = {112, 40, 169, 21},
     .Hint = "File of update", .Colour = C::ButtonFace, .TabOrder = 1, .TabStop = true, .ReadOnly = true},
    {.Name = "SpeedButton1", .Kind = K::SpeedButton, .Parent = "Panel1", .Bounds = {280, 40, 23, 21},
     .Text = "...", .Hint = "Selecting of update file"},
    {.Name = "Label5", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 72, 97, 65},
     .Text = "Compatible hardware versions:", .WordWrap = true},
    {.Name = "CLMemo", .Kind = K::ListBox, .Parent = "Panel1", .Bounds = {112, 72, 192, 105},
     .Hint = "The list of compatibility on hardware versions", .Colour = C::ButtonFace, .TabOrder = 2,
     .TabStop = true, .Sorted = true},
    {.Name = "PortNameCombo", .Kind = K::ComboBox, .Parent = "Panel1", .Bounds = {104, 104, 193, 21},
     .Visible = false},
    {.Name = "Label4", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 122, 92, 26},
     .Text = "Version check is cancelled", .TextColour = C::Red, .Visible = false, .WordWrap = true},
    {.Name = "Label6", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 189, 97, 65},
     .Text = "Compatible software versions:", .WordWrap = true},
    {.Name = "SCLMemo", .Kind = K::ListBox, .Parent = "Panel1", .Bounds = {112, 189, 192, 105},
     .Hint = "The list of compatibility on program versions", .Colour = C::ButtonFace, .TabOrder = 3,
     .TabStop = true, .Sorted = true},
    {.Name = "Label8", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 239, 92, 26},
     .Text = "Version check is cancelled", .TextColour = C::Red, .Visible = false, .WordWrap = true},
    {.Name = "Label1", .Kind = K::Label, .Parent = "Panel1", .Bounds = {8, 301, 89, 29},
     .Text = "Update Progress:", .WordWrap = true, .Transparent = true, .VAlign = TVAlign::Centre},
    {.Name = "Panel2", .Kind = K::Panel, .Parent = "Panel1", .Bounds = {112, 301, 137, 29}, .TabOrder = 5},
    {.Name = "Panel5", .Kind = K::Panel, .Parent = "Panel2", .Bounds = {0, 0, 22, 29}, .TabOrder = 1,
     .BorderWidth = 1, .SingleBorder = true},
    // Inside Panel5's sunken edge and its border width of one pixel: 1, 1 from the panel's inner corner.
    {.Name = "Shape1", .Kind = K::Shape, .Parent = "Panel5", .Bounds = {3, 3, 16, 23}, .Colour = C::Green},
    {.Name = "ProgressBar1", .Kind = K::ProgressBar, .Parent = "Panel2", .Bounds = {22, 0, 115, 29},
     .Hint = "Progress of updating", .TabOrder = 0, .BorderWidth = 2},
    {.Name = "BitBtn1", .Kind = K::Button, .Parent = "Panel1", .Bounds = {249, 301, 56, 29}, .Text = "Start",
     .Hint = "Start of software updating", .TabOrder = 4, .TabStop = true},
    {.Name = "Panel3", .Kind = K::Panel, .Parent = nullptr, .Bounds = {313, 0, 199, 340}, .TabOrder = 1,
     .BevelInner = TBevel::Raised},
    {.Name = "Panel4", .Kind = K::Panel, .Parent = "Panel3", .Bounds = {1, 1, 197, 338}, .TabOrder = 0,
     .BevelInner = TBevel::Lowered, .BorderWidth = 13},
    {.Name = "Image1", .Kind = K::Image, .Parent = "Panel4", .Bounds = {14, 14, 169, 310}},
};

// Stringises the same list that generates TControlId, so index N here is the name of identifier N.
constexpr std::string_view kMainControlNames[] = {
#define UPK_CONTROL_NAME(name) #name,
    UPK_MAIN_FORM_CONTROLS(UPK_CONTROL_NAME)
#undef UPK_CONTROL_NAME
};

// Row N is control N of the list, and a parent comes before its children.
constexpr bool RowsFollowTheIdentifiers()
{
    // Comes first because the loop checks just the first kMainControlCount rows: extra rows at the
    // end would otherwise pass unnoticed.
    if (std::size(kMainControls) != kMainControlCount)
        return false;
    for (std::size_t row = 0; row < kMainControlCount; ++row) {
        // The right side is a string_view, so this compares characters, not addresses.
        if (kMainControls[row].Name != kMainControlNames[row])
            return false;
        // Top-level controls have a null parent, which must not reach the comparison below, as a
        // string_view cannot be built from null.
        if (kMainControls[row].Parent == nullptr)
            continue;
        bool parentBefore = false;
        // Stops before the row itself, so a control cannot count as its own parent. Shape1 in row
        // 16 passes because Panel5 is row 15.
        for (std::size_t earlier = 0; earlier < row; ++earlier)
            parentBefore = parentBefore || kMainControlNames[earlier] == kMainControls[row].Parent;
        if (!parentBefore)
            return false;
    }
    return true;
}
static_assert(RowsFollowTheIdentifiers(), "the main form's rows and UPK_MAIN_FORM_CONTROLS differ");

// Could not be constexpr as it stands: kPowerCyclePrompt is a plain const pointer, which a
// constant expression may not read. The order of these rows is therefore not checked at compile
// time.
const TControlDesc kPromptControls[] = {
    {.Name = "Label1", .Kind = K::Label, .Parent = nullptr, .Bounds = {0, 0, 352, 56},
     .Text = kPowerCyclePrompt,
     .WordWrap = true, .VAlign = TVAlign::Centre},
    {.Name = "Panel1", .Kind = K::Panel, .Parent = nullptr, .Bounds = {0, 56, 352, 32}, .TabOrder = 0},
    {.Name = "Button1", .Kind = K::Button, .Parent = "Panel1", .Bounds = {138, 4, 75, 25}, .Text = "ОК",
     .TabOrder = 0, .TabStop = true},
};

const TControlDesc& Find(std::span<const TControlDesc> table, std::string_view name, const char* window)
{
    // Names match exactly, including case, and the first match wins.
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const TControlDesc& desc) { return desc.Name == name; });
    if (found == table.end())
        throw EError(std::string(window) + " has no control " + std::string(name));
    return *found;
}

}  // namespace

std::span<const TControlDesc> MainFormControls()
{
    return kMainControls;
}

std::span<const TControlDesc> PromptFormControls()
{
    return kPromptControls;
}

const TControlDesc& FormControl(std::string_view name)
{
    // Label1 and Panel1 exist in both windows, so the function called decides which control is
    // meant.
    return Find(kMainControls, name, kMainWindow.Name);
}

const TControlDesc& PromptControl(std::string_view name)
{
    return Find(kPromptControls, name, kPromptWindow.Name);
}

const TControlDesc& FormControl(TControlId id)
{
    // No range check: the static_assert covers the enumerators themselves, not an arbitrary number
    // cast to TControlId.
    return kMainControls[static_cast<std::size_t>(id)];
}

const char* ControlName(TControlId id)
{
    return FormControl(id).Name;
}

std::optional<TControlId> FindControlId(std::string_view name)
{
    // The row number is the identifier's value, so "Shape1" gives 16. A name known just to the
    // prompt window, such as "Button1", gives nothing.
    for (std::size_t row = 0; row < kMainControlCount; ++row)
        if (kMainControlNames[row] == name)
            return static_cast<TControlId>(row);
    return std::nullopt;
}

std::optional<TRgb> FixedColour(TFormColour colour)
{
    switch (colour) {
    case TFormColour::Red:
        return TRgb{0xFF, 0x00, 0x00};
    case TFormColour::Green:
        return TRgb{0x00, 0x80, 0x00};
    case TFormColour::Yellow:
        return TRgb{0xFF, 0xFF, 0x00};
    // Listed without a default label, so a compiler that warns about unhandled enumerators can
    // point here when a colour is added.
    case TFormColour::Default:
    case TFormColour::ButtonFace:
        break;
    }
    return std::nullopt;
}

#include "form/FormLogic.h"

#include "platform/Contract.h"
#include "platform/Error.h"
#include "platform/IniFile.h"
#include "platform/Utf8Path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

constexpr std::string_view kBadFormat = "Bad file format.";
const char* const kPressStop = " Press Stop.";

// Label1 is two short lines: what happened, then what to do.
std::string StallHeadline(TRunOutcome outcome)
{
    switch (outcome) {
    case TRunOutcome::HwIncompatible:
        return "Wrong hardware.";
    case TRunOutcome::SwIncompatible:
        return "Wrong software.";
    case TRunOutcome::PageError:
        return "Bad page number.";
    case TRunOutcome::LineHungUp:
        return "Line hung up.";
    case TRunOutcome::Defective:
        return "Device defective.";
    case TRunOutcome::PortError:
        return "Port not opened.";
    default:
        return "Link stopped.";
    }
}

std::string Sentence(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    if (!text.empty() && std::islower(static_cast<unsigned char>(text.front())))
        text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?')
        text += '.';
    return text;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A path as a message shows it: a line break in a name would look like two names.
std::string ShownPath(const std::string& path)
{
    std::string shown;
    for (const char c : path) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    return shown;
}

}  // namespace

TFormLogic::TFormLogic(TFormControls& controls) : FControls(controls)
{
}

void TFormLogic::Attach(TUpdater& updater)
{
    FUpdater = &updater;
    FUpdater->SetFileNameCheck(UnstorableNameReason);
}

void TFormLogic::InitialState()
{
    const TControlDesc& button = FormControl("BitBtn1");
    FBound = &kActionStart;
    FControls.SetText("BitBtn1", kActionStart.Caption);
    FControls.SetHint("BitBtn1", button.Hint);
    FProgressCaption = kInitialProgressCaption;
}

void TFormLogic::FillPortList(const std::vector<TPortEntry>& values)
{
    std::vector<std::string> names;
    std::vector<std::string> ports;
    for (const TPortEntry& entry : SortPortEntries(values)) {
        names.push_back(entry.Name);
        ports.push_back(entry.Port);
    }
    FControls.SetItems("PortNameCombo", names);
    FControls.SetItems("ComboBox1", ports);
    FControls.SetItemIndex("ComboBox1", -1);
}

void TFormLogic::RefreshPortList(const std::vector<TPortEntry>& values)
{
    const std::optional<std::string> selected = SelectedPort();
    FillPortList(values);
    if (!selected)
        return;
    for (int i = 0; i < FControls.ItemCount("ComboBox1"); ++i) {
        if (FControls.ItemText("ComboBox1", i) == *selected) {
            FControls.SetItemIndex("ComboBox1", i);
            return;
        }
    }
}

void TFormLogic::ReadSettings(const TMemIniFile& settings)
{
    UPK_CONTRACT(FUpdater != nullptr, "attached to its core");
    const int portIndex = settings.ReadInteger("Common", "PortIndex", 0);
    // Only the first four entries can be restored, however many ports there are.
    if (portIndex >= 0 && portIndex < 4)
        FControls.SetItemIndex("ComboBox1", portIndex < FControls.ItemCount("ComboBox1") ? portIndex : -1);

    // Asked for only by hand in the settings file; the port then answers requests sooner.
    FUpdater->SetLowLatency(settings.ReadInteger("Common", "LowLatency", 0) == 1);

    // The name travels as the bytes read; the field shows what the toolkit makes of them.
    const std::string fileName = settings.ReadString("Common", "FileName", "");
    FUpdater->SetFileNameEdit(fileName);
    FUpdater->SetDialogFileName(fileName);

    FUpdater->SetTitle(settings.ReadString("Common", "Title", kDefaultTitle));
}

void TFormLogic::StoreSettings(TMemIniFile& settings) const
{
    settings.WriteInteger("Common", "PortIndex", FControls.ItemIndex("ComboBox1"));
    const std::string fileName = FUpdater ? FUpdater->FileNameEdit() : std::string();
    // Such a name was refused when it came; the file shown before it is remembered.
    settings.WriteString("Common", "FileName",
                         TMemIniFile::CanStore(fileName) ? fileName : settings.ReadString("Common", "FileName", ""));
}

void TFormLogic::ChooseInitialFile(const std::string& path)
{
    UPK_CONTRACT(FUpdater != nullptr, "attached to its core");
    FUpdater->SetDialogFileName(path);
    FUpdater->ReadUpdateFile();
    FUpdater->SetSwCheckCancelled(false);
    FUpdater->SetHwCheckCancelled(false);
}

void TFormLogic::ClickButton()
{
    UPK_CONTRACT(FUpdater != nullptr, "attached to its core");
    if (FBound == &kActionStop) {
        // Executing an action runs its update handler first: Stop only while the connector exists.
        if (!FUpdater->ActionStopEnabled())
            return;
        FUpdater->ActionProgramStop();
    } else {
        FUpdater->ActionProgramExecute();
    }
}

std::optional<std::string> TFormLogic::SelectedPort() const
{
    const int index = FControls.ItemIndex("ComboBox1");
    if (index < 0)
        return std::nullopt;
    return FControls.ItemText("ComboBox1", index);
}

void TFormLogic::BindButton(const TActionDesc& action)
{
    FBound = &action;
    FControls.SetText("BitBtn1", action.Caption);
    FControls.SetEnabled("BitBtn1", &action == &kActionStart || !FUpdater || FUpdater->ActionStopEnabled());
    // The actions carry no hint, so the button shows none once bound.
    FControls.SetHint("BitBtn1", "");
    FControls.SetVisible("BitBtn1", true);
}

void TFormLogic::ShowCaption(const std::string& caption)
{
    FCaption = caption;
    FControls.SetCaption(caption);
}

void TFormLogic::ShowFileName(const std::string& path)
{
    FControls.SetText("FileNameEdit", path);
}

void TFormLogic::ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software)
{
    FControls.SetItems("CLMemo", hardware);
    FControls.SetItems("SCLMemo", software);
}

void TFormLogic::ShowProgress(int position, int max)
{
    FControls.SetProgress("ProgressBar1", position, max);
}

void TFormLogic::ShowIndicator(TIndicatorColour colour)
{
    FControls.SetColour("Shape1", colour == TIndicatorColour::Green ? TFormColour::Green : TFormColour::Yellow);
}

void TFormLogic::ShowProgressCaption(const std::string& caption)
{
    FProgressCaption = caption;
    if (FStall.empty())
        FControls.SetText("Label1", caption);
}

void TFormLogic::ShowCheckCancelled(bool hardware, bool software)
{
    FControls.SetVisible("Label4", hardware);
    FControls.SetVisible("Label8", software);
}

void TFormLogic::ShowPortFailed(bool failed)
{
    FControls.SetColour("ComboBox1", failed ? TFormColour::Red : FormControl("ComboBox1").Colour);
    if (failed && FUpdater) {
        const std::string hint = PortFailureHint(FUpdater->LastOpenError(), FUpdater->PortName());
        FControls.SetHint("ComboBox1", hint);
        if (FUpdater->Running())
            ShowStall(StallHeadline(TRunOutcome::PortError), hint);
    } else {
        FControls.SetHint("ComboBox1", FormControl("ComboBox1").Hint);
        if (!failed)
            ClearStall();
    }
}

void TFormLogic::ShowRunning(bool running)
{
    ClearStall();
    BindButton(running ? kActionStop : kActionStart);
}

void TFormLogic::RunFailed(TRunOutcome outcome, const std::string& message)
{
    // A run that has already been stopped (a defective instrument) has said so in its message.
    if (FUpdater && FUpdater->Running())
        ShowStall(StallHeadline(outcome), Sentence(message));
}

void TFormLogic::ShowStall(const std::string& text, const std::string& reason)
{
    FStall = text + kPressStop;
    FControls.SetText("Label1", FStall);
    FControls.SetTextColour("Label1", TFormColour::Red);
    FControls.SetHint("Label1", reason + kPressStop);
}

void TFormLogic::ClearStall()
{
    if (FStall.empty())
        return;
    FStall.clear();
    FControls.SetText("Label1", FProgressCaption);
    FControls.SetTextColour("Label1", FormControl("Label1").TextColour);
    FControls.SetHint("Label1", FormControl("Label1").Hint);
}

std::string PortFailureHint(const EError& lastFailure, const std::string& port)
{
    std::string reason = lastFailure.Message();
    if (reason.empty())
        reason = port + ": cannot be opened";
    if (lastFailure.Category() == TErrorCategory::Permission && !PermissionHint().empty())
        reason += " \u2014 " + PermissionHint();
    return reason;
}

std::string FileRejectedText(const std::string& path, const std::string& reason)
{
    const std::string shown = ShownPath(path);
    if (reason.rfind(kBadFormat, 0) == 0) {
        std::string detail = reason.substr(kBadFormat.size());
        detail.erase(0, detail.find_first_not_of(' '));
        std::string text = shown;
        text.append(": ").append(kBadFormat);
        if (!detail.empty())
            text.append(" ").append(Sentence(detail));
        return text;
    }
    // The system's message names the file already; the core's own reasons are whole sentences.
    if (reason.rfind(path + ": ", 0) == 0) {
        const std::string rest = reason.substr(path.size() + 2);
        return shown + ": " + (rest.ends_with('.') ? rest : Sentence(rest));
    }
    return shown + ": " + Sentence(reason);
}

std::string UnstorableNameReason(const std::string& path)
{
    if (TMemIniFile::CanStore(path))
        return {};
    return "its name holds a line break, which the settings file cannot keep; rename the file";
}

std::string AbsoluteFileName(const std::string& name)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(Utf8Path(name), ec);
    // "./a.upk" becomes "<folder>/a.upk", as the system's own full path names it.
    return ec ? name : Utf8Text(absolute.lexically_normal());
}

std::string ResolveTypedFileName(const std::string& typed, const std::string& defaultExt)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path = Utf8Path(typed);
    if (typed.empty() || fs::exists(path, ec) || path.has_extension() || defaultExt.empty())
        return typed;
    const std::string wanted = Lower(Utf8Text(path.filename()) + "." + defaultExt);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The extension as given first, then any letter case of the whole name.
    const std::string given = typed + "." + defaultExt;
    if (fs::is_regular_file(Utf8Path(given), ec))
        return given;
    std::vector<std::string> matches;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (Lower(Utf8Text(it->path().filename())) == wanted && it->is_regular_file(ec))
            matches.push_back(Utf8Text(it->path().filename()));
    }
    if (matches.empty())
        return given;
    std::sort(matches.begin(), matches.end());
    return Utf8Text(path.has_parent_path() ? path.parent_path() / Utf8Path(matches.front())
                                           : Utf8Path(matches.front()));
}

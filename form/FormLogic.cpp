/*
 * Carries the form's behaviour between its controls, the toolkit's boxes and the updater that does
 * the work. FormCreate builds the updater, the port list and the settings in a fixed order; after
 * that clicks go to the updater, which reports back through the methods that show, ask and choose.
 * Label1 serves two texts: the progress caption and a stall notice that hides it until cleared.
 * FormDestroy takes the link down and stores the settings, and Release then drops the updater. The
 * free functions at the end word failures and complete file names.
 */
#include "form/FormLogic.h"

#include "form/ErrorDisplay.h"
#include "platform/Contract.h"
#include "platform/Error.h"
#include "platform/IniFile.h"
#include "platform/SettingsPath.h"
#include "platform/Utf8Path.h"
#include "protocol/SerialLink.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

// Begins with a space because it follows a finished sentence, in both the label and its hint.
const char* const kPressStop = " Press Stop.";

// Label1 is two short lines: what happened, then what to do.
std::string StallHeadline(TRunOutcome outcome)
{
    // Has no default, so a compiler that checks enum switches can point out an outcome added
    // later. The outcomes grouped at the end share the general text below.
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
    case TRunOutcome::Completed:
    case TRunOutcome::CompletedWithWarning:
    case TRunOutcome::Stopped:
    case TRunOutcome::NoInstrument:
    case TRunOutcome::FileUnreadable:
        break;
    }
    return "Link stopped.";
}

std::string Sentence(std::string text)
{
    // Turns a fragment into a sentence: "no answer \n" becomes "No answer." Empty text stays
    // empty. The casts matter because the character functions are undefined for negative values,
    // which UTF-8 bytes can be in a plain char.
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

TFormLogic::TFormLogic(TFormControls& controls, TFormToolkit& toolkit) : FControls(controls), FToolkit(toolkit)
{
}

TFormLogic::~TFormLogic()
{
    // Stores no settings; that is left to FormDestroy, which has to run before.
    Release();
}

void TFormLogic::FormCreate(TFormSetup setup)
{
    UPK_MAIN_THREAD_ONLY();
    UPK_CONTRACT(FUpdater == nullptr, "made once");
    FSetup = std::move(setup);
    // A path given in the set-up wins over the one derived from the program's own location.
    FSettingsPath = FSetup.SettingsPath.empty() ? SettingsPath(ExecutablePath()) : FSetup.SettingsPath;
    InitialState();
    // Pages and the compatibility lists start empty inside the core.
    FUpdater = std::make_unique<TUpdater>(*this, FSetup.PortFactory ? FSetup.PortFactory : CreateSerialLink,
                                          ApplicationTitle());
    FUpdater->AttachObserver(*this);
    // A name the settings file could not keep is refused before the file is read.
    FUpdater->SetFileNameCheck(UnstorableNameReason);
    FUpdater->LinkSetUp();
    ShowCaption(ApplicationTitle());
    // Must come before ReadSettings, which selects a port by its index and checks that against the
    // number of items.
    FillPortList(ReadPortList());
    FSettings = std::make_unique<TMemIniFile>(FSettingsPath);
    ReadSettings(*FSettings);
    // Takes the caption last passed to ShowCaption, once the settings have had their chance to
    // change it.
    SetApplicationTitle(FCaption);
    // Comes after ReadSettings, which also sets the dialog's file name and would replace one
    // chosen earlier.
    if (!FSetup.InitialFile.empty())
        ChooseInitialFile(FSetup.InitialFile);
}

void TFormLogic::FormDestroy()
{
    UPK_MAIN_THREAD_ONLY();
    // Only the link goes down here; the updater itself stays, since StoreSettings still asks it
    // for the file name.
    if (FUpdater)
        FUpdater->LinkTakeDown();
    if (FSettings) {
        StoreSettings(*FSettings);
        FSettings->UpdateFile();
        // With the settings object gone, a second call stores nothing.
        FSettings.reset();
    }
}

void TFormLogic::Release()
{
    // The link works on the controls until it is down.
    if (FUpdater)
        FUpdater->LinkTakeDown();
    // The pointer is empty afterwards, so calling again does no harm, as the destructor does after
    // an explicit Release. FormDestroy has to come earlier, or StoreSettings would find an empty
    // file name.
    FUpdater.reset();
}

TUpdater& TFormLogic::Updater()
{
    // For callers that cannot work without an updater; methods that can do without one test
    // FUpdater themselves.
    UPK_CONTRACT(FUpdater != nullptr, "made by FormCreate");
    return *FUpdater;
}

void TFormLogic::InitialState()
{
    // Actions are told apart by address, so this must point at kActionStart or kActionStop
    // themselves, not at a copy.
    FBound = &kActionStart;
    // Set directly and not through BindButton, which would clear the hint the button has at
    // start-up.
    FControls.SetText(TControlId::BitBtn1, kActionStart.Caption);
    FControls.SetHint(TControlId::BitBtn1, FormControl(TControlId::BitBtn1).Hint);
    FProgressCaption = kInitialProgressCaption;
}

std::vector<TPortEntry> TFormLogic::ReadPortList() const
{
    // The settings file's own ports are read here on their own: at start-up
    // the settings object is made only in the next step.
    const std::vector<TPortEntry> extra = SettingsPorts(FSettingsPath);
    // A port source given in the set-up replaces the system's own listing; both receive the extra
    // ports.
    return FSetup.PortList ? FSetup.PortList(extra) : SystemSerialPorts(extra);
}

void TFormLogic::FillPortList(const std::vector<TPortEntry>& values)
{
    std::vector<std::string> names;
    std::vector<std::string> ports;
    // Both lists are filled in the same sorted order, so one index stands for the same port in
    // each.
    for (const TPortEntry& entry : SortPortEntries(values)) {
        names.push_back(entry.Name);
        ports.push_back(entry.Port);
    }
    FControls.SetItems(TControlId::PortNameCombo, names);
    FControls.SetItems(TControlId::ComboBox1, ports);
    // Leaves nothing selected; the caller restores a selection where there is one.
    FControls.SetItemIndex(TControlId::ComboBox1, -1);
}

void TFormLogic::RefreshPortList()
{
    // Read before the refill, which clears the selection.
    const std::optional<std::string> selected = SelectedPort();
    FillPortList(ReadPortList());
    if (!selected)
        return;
    // Finds the port by its text because its index may have moved: a new port sorted ahead of it
    // shifts it from 1 to 2. If the port is gone, nothing is selected.
    for (int i = 0; i < FControls.ItemCount(TControlId::ComboBox1); ++i) {
        if (FControls.ItemText(TControlId::ComboBox1, i) == *selected) {
            FControls.SetItemIndex(TControlId::ComboBox1, i);
            return;
        }
    }
}

void TFormLogic::ReadSettings(const TMemIniFile& settings)
{
    // A missing value counts as 0, the first port. With two ports listed, a stored 2 passes the
    // range test but exceeds the list and clears the selection; a stored 5 leaves the selection as
    // it was.
    const int portIndex = settings.ReadInteger("Common", "PortIndex", 0);
    // Only the first four entries can be restored, however many ports there are.
    if (portIndex >= 0 && portIndex < 4)
        FControls.SetItemIndex(TControlId::ComboBox1,
                               portIndex < FControls.ItemCount(TControlId::ComboBox1) ? portIndex : -1);

    // Asked for only by hand in the settings file; the port then answers requests sooner.
    FUpdater->SetLowLatency(settings.ReadInteger("Common", "LowLatency", 0) == 1);

    // The name travels as the bytes read; the field shows what the toolkit makes of them.
    const std::string fileName = settings.ReadString("Common", "FileName", "");
    // The same name goes to the field and to the dialog, so both start from the remembered file.
    FUpdater->SetFileNameEdit(fileName);
    FUpdater->SetDialogFileName(fileName);

    FUpdater->SetTitle(settings.ReadString("Common", "Title", kDefaultTitle));
}

void TFormLogic::StoreSettings(TMemIniFile& settings) const
{
    // This is -1 when no port is selected; ReadSettings skips a negative index, so the list then
    // opens without a selection again.
    settings.WriteInteger("Common", "PortIndex", FControls.ItemIndex(TControlId::ComboBox1));
    const std::string fileName = FUpdater ? FUpdater->FileNameEdit() : std::string();
    // Such a name was refused when it came; the file shown before it is remembered.
    settings.WriteString("Common", "FileName",
                         TMemIniFile::CanStore(fileName) ? fileName : settings.ReadString("Common", "FileName", ""));
}

void TFormLogic::ChooseInitialFile(const std::string& path)
{
    TUpdater& updater = Updater();
    // ReadUpdateFile takes no path, so the name has to be in place before it is called.
    updater.SetDialogFileName(path);
    updater.ReadUpdateFile();
    // Cleared after the read, so the form starts on this file with neither check marked as
    // cancelled.
    updater.SetSwCheckCancelled(false);
    updater.SetHwCheckCancelled(false);
}

void TFormLogic::ClickButton()
{
    TUpdater& updater = Updater();
    // Decided by what the button is bound to, not by its text; while it is not bound to Stop, a
    // click starts the program action.
    if (FBound == &kActionStop) {
        // Executing an action runs its update handler first: Stop only while the connector exists.
        if (!updater.ActionStopEnabled())
            return;
        updater.ActionProgramStop();
    } else {
        updater.ActionProgramExecute();
    }
}

void TFormLogic::BindButton(const TActionDesc& action)
{
    FBound = &action;
    FControls.SetText(TControlId::BitBtn1, action.Caption);
    // Start is enabled in every case. Stop depends on the updater, and without one the button is
    // enabled too.
    FControls.SetEnabled(TControlId::BitBtn1, &action == &kActionStart || !FUpdater || FUpdater->ActionStopEnabled());
    // The actions carry no hint, so the button shows none once bound.
    FControls.SetHint(TControlId::BitBtn1, "");
    FControls.SetVisible(TControlId::BitBtn1, true);
}

void TFormLogic::ShowCaption(const std::string& caption)
{
    // Kept as well as shown, because FormCreate reads it back for the program-wide title.
    FCaption = caption;
    FControls.SetCaption(caption);
}

void TFormLogic::ShowFileName(const std::string& path)
{
    FControls.SetText(TControlId::FileNameEdit, path);
}

void TFormLogic::ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software)
{
    FControls.SetItems(TControlId::CLMemo, hardware);
    FControls.SetItems(TControlId::SCLMemo, software);
}

void TFormLogic::ShowProgress(int position, int max)
{
    FControls.SetProgress(TControlId::ProgressBar1, position, max);
}

void TFormLogic::ShowIndicator(TIndicatorColour colour)
{
    FControls.SetColour(TControlId::Shape1,
                        colour == TIndicatorColour::Green ? TFormColour::Green : TFormColour::Yellow);
}

void TFormLogic::ShowProgressCaption(const std::string& caption)
{
    // Remembered even while a stall notice covers the label, so that ClearStall puts back the
    // latest caption and not the one the notice replaced.
    FProgressCaption = caption;
    if (FStall.empty())
        FControls.SetText(TControlId::Label1, caption);
}

void TFormLogic::ShowCheckCancelled(bool hardware, bool software)
{
    FControls.SetVisible(TControlId::Label4, hardware);
    FControls.SetVisible(TControlId::Label8, software);
}

void TFormLogic::ShowPortFailed(bool failed)
{
    const TControlDesc& list = FormControl(TControlId::ComboBox1);
    // A failure changes just the colour here, as PortOpenFailed supplies the hint with the reason.
    // Success restores colour and hint from the form's table and removes the notice.
    FControls.SetColour(TControlId::ComboBox1, failed ? TFormColour::Red : list.Colour);
    if (!failed) {
        FControls.SetHint(TControlId::ComboBox1, list.Hint);
        ClearStall();
    }
}

void TFormLogic::ShowRunning(bool running)
{
    // A notice belongs to the run that raised it, so it goes at each change between running and
    // idle, before the button gets its other action.
    ClearStall();
    BindButton(running ? kActionStop : kActionStart);
}

void TFormLogic::ShowPrompt(const std::string& caption)
{
    FToolkit.ShowPrompt(caption);
}

void TFormLogic::ClosePrompt()
{
    FToolkit.ClosePrompt();
}

void TFormLogic::ShowFileRejected(const TRejectedFile& file)
{
    FToolkit.ShowBox(BoxRequest(TDialogKind::Warning, Updater().Title(), FileRejectedText(file)));
}

bool TFormLogic::AskYesNo(TQuestion, const std::string& caption, const std::string& text)
{
    // Only Yes agrees; a No, a Cancel or a box that ended without an answer all count as refusal.
    return FToolkit.ShowBox(BoxRequest(TDialogKind::Question, caption, text)) == TDialogAnswer::Yes;
}

void TFormLogic::ShowMessage(TRunOutcome, const std::string& caption, const std::string& text)
{
    FToolkit.ShowBox(BoxRequest(TDialogKind::Message, caption, text));
}

bool TFormLogic::ChooseFile(std::string& path)
{
    // `path` serves both ways: it is the name the dialog starts from and receives the choice. On
    // cancelling it keeps its value.
    const std::optional<std::string> chosen = FToolkit.ShowOpenFileBox(OpenFileRequest(path));
    if (!chosen)
        return false;
    // Not every system's dialog completes a name typed without its extension in any letter case.
    path = ResolveTypedFileName(*chosen, kOpenDialogDefaultExt);
    return true;
}

std::optional<std::string> TFormLogic::SelectedPort()
{
    const int index = FControls.ItemIndex(TControlId::ComboBox1);
    // A negative index means that nothing is selected, which is reported as no port and not as an
    // empty name.
    if (index < 0)
        return std::nullopt;
    return FControls.ItemText(TControlId::ComboBox1, index);
}

void TFormLogic::ProcessMessages()
{
    // Dialogs are suppressed once the program is ending, and from then on waiting work no longer
    // lets the toolkit handle events through here.
    if (!DialogsSuppressed())
        FToolkit.ProcessMessages();
}

void TFormLogic::PortOpenFailed(const EError& error)
{
    // The hint is set for any failure to open; the stall notice needs a running update, because it
    // tells the operator to press Stop.
    const std::string hint = PortFailureHint(error, FUpdater ? FUpdater->PortName() : std::string());
    FControls.SetHint(TControlId::ComboBox1, hint);
    if (FUpdater && FUpdater->Running())
        ShowStall(StallHeadline(TRunOutcome::PortError), hint);
}

void TFormLogic::RunEnded(const TRunEnd& end)
{
    // A run that has stopped (finished, a defective instrument) has said so in its message.
    if (FUpdater && FUpdater->Running())
        ShowStall(StallHeadline(end.Outcome), Sentence(end.Text));
}

void TFormLogic::ShowStall(const std::string& text, const std::string& reason)
{
    // A text in FStall is itself the sign that a notice is up, tested by ShowProgressCaption and
    // ClearStall. The appended words keep it from ever being empty.
    FStall = text + kPressStop;
    FControls.SetText(TControlId::Label1, FStall);
    FControls.SetTextColour(TControlId::Label1, TFormColour::Red);
    FControls.SetHint(TControlId::Label1, reason + kPressStop);
}

void TFormLogic::ClearStall()
{
    // Without a notice the label is left alone, so callers may clear at any time.
    if (FStall.empty())
        return;
    FStall.clear();
    const TControlDesc& label = FormControl(TControlId::Label1);
    FControls.SetText(TControlId::Label1, FProgressCaption);
    FControls.SetTextColour(TControlId::Label1, label.TextColour);
    FControls.SetHint(TControlId::Label1, label.Hint);
}

std::string PortFailureHint(const EError& lastFailure, const std::string& port)
{
    // An error without a message still gets a reason that names the port.
    std::string reason = lastFailure.Message();
    if (reason.empty())
        reason = port + ": cannot be opened";
    // Advice is added only for a permission failure, and only where there is some, so that no dash
    // is left hanging.
    if (lastFailure.Category() == TErrorCategory::Permission && !PermissionHint().empty())
        reason += " \u2014 " + PermissionHint();
    return reason;
}

std::string FileRejectedText(const TRejectedFile& file)
{
    const std::string shown = ShownPath(file.Path);
    switch (file.Kind) {
    case TRejectedFile::TKind::BadFormat:
        // The message stands as it came; a detail, if there is one, follows as a sentence of its
        // own.
        return shown + ": " + file.Message + (file.Detail.empty() ? "" : " " + Sentence(file.Detail));
    case TRejectedFile::TKind::Unreadable:
    case TRejectedFile::TKind::NoPages: {
        // The message names the file already; a whole sentence stands as it is.
        const std::string named = file.Path + ": ";
        // Compares with the raw path, not the shown one, as line breaks are still unescaped in the
        // message. For "a.upk" the message "a.upk: no pages" leaves "no pages" and is shown as
        // "a.upk: No pages."
        const std::string rest = file.Message.starts_with(named) ? file.Message.substr(named.size()) : file.Message;
        return shown + ": " + (rest.ends_with('.') ? rest : Sentence(rest));
    }
    case TRejectedFile::TKind::Name:
        return shown + ": " + Sentence(file.Message);
    }
    return shown;
}

std::string UnstorableNameReason(const std::string& path)
{
    // An empty result means the name can be kept. FormCreate hands this function to the updater as
    // its file name check.
    if (TMemIniFile::CanStore(path))
        return {};
    return "its name holds a line break, which the settings file cannot keep; rename the file";
}

std::string AbsoluteFileName(const std::string& name)
{
    std::error_code ec;
    // The file need not exist, and a failure returns the name unchanged instead of throwing.
    // Normalising works on the text alone, so symbolic links are not followed.
    const std::filesystem::path absolute = std::filesystem::absolute(Utf8Path(name), ec);
    // "./a.upk" becomes "<folder>/a.upk", as the system's own full path names it.
    return ec ? name : Utf8Text(absolute.lexically_normal());
}

std::string ResolveTypedFileName(const std::string& typed, const std::string& defaultExt)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path = Utf8Path(typed);
    // A name that exists as typed wins, even without an extension, and one that has an extension
    // is never given a second.
    if (typed.empty() || fs::exists(path, ec) || path.has_extension() || defaultExt.empty())
        return typed;
    // Both sides are lowered for the comparison: "Update" with "upk" looks for "update.upk" and so
    // finds "UPDATE.UPK".
    const std::string wanted = Lower(Utf8Text(path.filename()) + "." + defaultExt);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The extension as given first, then any letter case of the whole name.
    const std::string given = typed + "." + defaultExt;
    if (fs::is_regular_file(Utf8Path(given), ec))
        return given;
    std::vector<std::string> matches;
    // An error from the folder ends the search without an exception, and what has been found so
    // far decides.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (Lower(Utf8Text(it->path().filename())) == wanted && it->is_regular_file(ec))
            matches.push_back(Utf8Text(it->path().filename()));
    }
    // With no match the completed name is returned, although no such file was found.
    if (matches.empty())
        return given;
    // Folders list their entries in no fixed order, so sorting makes the choice repeatable:
    // "UPDATE.UPK" comes before "Update.upk".
    std::sort(matches.begin(), matches.end());
    // The folder is put back only if one was typed, so the "." used for searching does not appear
    // in the result.
    return Utf8Text(path.has_parent_path() ? path.parent_path() / Utf8Path(matches.front())
                                           : Utf8Path(matches.front()));
}

/*
 * Settles whether a dialog has its reply before the system shows one, and fills in requests.
 * PresetReply consults the answerer and then the suppression flag, both shared by the whole
 * program and read afresh at each call.
 */
#include "form/Dialogs.h"

#include "form/FormTable.h"
#include "platform/Contract.h"

namespace {

TDialogAnswerer& Answerer()
{
    static TDialogAnswerer answerer;
    return answerer;
}

bool GSuppressed = false;

}  // namespace

void SetDialogAnswerer(TDialogAnswerer answerer)
{
    Answerer() = std::move(answerer);
}

void SetDialogsSuppressed(bool suppressed)
{
    GSuppressed = suppressed;
}

bool DialogsSuppressed()
{
    return GSuppressed;
}

std::optional<TDialogReply> PresetReply(const TDialogRequest& request)
{
    UPK_MAIN_THREAD_ONLY();
    // The answerer comes first, so it still receives requests while dialogs are suppressed.
    if (Answerer())
        return Answerer()(request);
    if (GSuppressed)
        return TDialogReply{TDialogAnswer::No, {}};
    return std::nullopt;
}

TDialogRequest BoxRequest(TDialogKind kind, const std::string& caption, const std::string& text)
{
    TDialogRequest request;
    request.Kind = kind;
    request.Caption = caption;
    request.Text = text;
    return request;
}

TDialogRequest OpenFileRequest(const std::string& preset)
{
    return {TDialogKind::OpenFile, kOpenDialogTitle,      {}, kOpenDialogFilterName,
            kOpenDialogPattern,    kOpenDialogDefaultExt, preset};
}

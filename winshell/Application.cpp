/*
 * Shows an exception's display message in an ownerless error box, or nothing without a message.
 */
#include "winshell/Application.h"

#include "platform/Error.h"
#include "winshell/Dialogs.h"

void ShowException(std::exception_ptr error)
{
    if (const std::optional<std::string> message = ErrorDisplayMessage(error))
        ShowDialogBox(nullptr, BoxRequest(TDialogKind::Error, ApplicationTitle(), *message));
}

#include "form/ErrorDisplay.h"

#include "form/FormTable.h"
#include "platform/Error.h"

namespace {

std::string& Title()
{
    static std::string title = kDefaultTitle;
    return title;
}

}  // namespace

const std::string& ApplicationTitle()
{
    return Title();
}

void SetApplicationTitle(const std::string& title)
{
    Title() = title;
}

std::string ErrorDisplayText(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + ".";
    return message;
}

std::optional<std::string> ErrorDisplayMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return std::nullopt;
    } catch (const EError& e) {
        return ErrorDisplayText(e.Message());
    } catch (...) {
        // Not one of ours: shown as an empty message, as the display cannot know what it says.
    }
    return std::string();
}

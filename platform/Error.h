#pragma once

#include <exception>
#include <string>

// What kind of failure an error is, for callers that act on it (a hint, an exit
// code) rather than show it. The text is for people; this is for code.
enum class TErrorCategory {
    General,     // no system error behind it
    Permission,  // the system refused access (EACCES, EPERM; ERROR_ACCESS_DENIED)
    NotFound,    // no such file or device
    Busy,        // in use by someone else
    System,      // any other system error
};

// The project's exception: every failure inside an operation carries a text
// that can be shown to the operator as it stands and, where the system gave
// one, the system's code (errno on POSIX, GetLastError on Windows).
class EError : public std::exception {
public:
    explicit EError(std::string message, TErrorCategory category = TErrorCategory::General, int code = 0)
        : FMessage(std::move(message)), FCategory(category), FCode(code)
    {
    }
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }
    TErrorCategory Category() const noexcept { return FCategory; }
    int Code() const noexcept { return FCode; }  // 0: no system code

private:
    std::string FMessage;
    TErrorCategory FCategory;
    int FCode;
};

// The silent abort: caught where it is raised, or dropped by the error display
// without a message.
class EAbort : public EError {
public:
    explicit EAbort(std::string message = {}, TErrorCategory category = TErrorCategory::General, int code = 0)
        : EError(std::move(message), category, code)
    {
    }
};

// The system's text for one of its error codes: an errno value on POSIX
// ("Permission denied"), a GetLastError value on Windows ("Access is denied.").
std::string SysErrorMessage(int error);

// "<object>: <system text>", e.g. "/dev/ttyUSB0: Permission denied" or
// "COM7: Access is denied.". The one place where an error code becomes a message.
std::string SysErrorText(const std::string& object, int error);

// The category of one of the system's error codes.
TErrorCategory SysErrorCategory(int error);

// The error to raise for a failed system call on `object`: its text, category and code.
EError SysError(const std::string& object, int error);

// What an operator can do about a port the system refused to open for them;
// empty where the system offers no such remedy.
std::string PermissionHint();

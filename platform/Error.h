#pragma once

#include <exception>
#include <string>

// The project's exception: every failure inside an operation carries a text
// that can be shown to the operator as it stands.
class EError : public std::exception {
public:
    explicit EError(std::string message) : FMessage(std::move(message)) {}
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

// The silent abort: caught where it is raised, or dropped by the error display
// without a message.
class EAbort : public EError {
public:
    explicit EAbort(std::string message = {}) : EError(std::move(message)) {}
};

// The system's text for one of its error codes: an errno value on POSIX
// ("Permission denied"), a GetLastError value on Windows ("Access is denied.").
std::string SysErrorMessage(int error);

// "<object>: <system text>", e.g. "/dev/ttyUSB0: Permission denied" or
// "COM7: Access is denied.". The one place where an error code becomes a message.
std::string SysErrorText(const std::string& object, int error);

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

// The system's text for an errno value ("Permission denied").
std::string SysErrorMessage(int error);

// "<object>: <system text>", e.g. "/dev/ttyUSB0: Permission denied". The one
// place where an errno becomes a message.
std::string SysErrorText(const std::string& object, int error);

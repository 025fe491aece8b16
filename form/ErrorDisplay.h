#pragma once

#include <exception>
#include <optional>
#include <string>

// The program-wide title and what the error display says, the same in both
// windows; each window shows the box with its own toolkit.
//
// Threading contract: main thread only.

// The title of every window and message box ("Software Update" until the
// settings say otherwise).
const std::string& ApplicationTitle();
void SetApplicationTitle(const std::string& title);

// The text the error display shows for a message: a full stop is added when
// the message is not empty and its last byte's code is above that of ".".
std::string ErrorDisplayText(const std::string& message);

// What the error display shows for an exception: nothing for the silent
// abort, the project's exception its message, anything else an empty text.
std::optional<std::string> ErrorDisplayMessage(std::exception_ptr error);

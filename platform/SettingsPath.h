#pragma once

#include <string>

// The settings file beside the executable and named after it: the file name's
// extension (after its last ".") becomes "ini", or ".ini" is appended when the
// file name has none. A "." in a folder name does not count.
std::string SettingsPath(const std::string& executablePath);

// The full path of the running executable; raises EError with the system's reason
// when it cannot be found.
std::string ExecutablePath();

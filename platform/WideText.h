#pragma once

#include <string>

// UTF-8 inside the program, UTF-16 at the system's wide calls. Bytes that are not
// valid UTF-8 become U+FFFD rather than failing: a name is still shown.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
std::string Narrow(const wchar_t* text, std::size_t length);

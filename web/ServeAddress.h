#pragma once

#include <string>

// Where the station page listens: "8080" (loopback), "0.0.0.0:8080", "[::1]:8080", "host:8080".
struct TServeAddress {
    std::string Host = "127.0.0.1";
    int Port = 0;
    std::string Text() const;  // "127.0.0.1:8080", "[::1]:8080"
};
// Raises EError naming the text and the reason.
TServeAddress ParseServeAddress(const std::string& text);
bool IsLoopback(const std::string& host);
// The token in `path` (its first line, blanks around it dropped); raises EError naming the file
// when it cannot be read or holds a token shorter than 16 characters.
std::string ReadServeToken(const std::string& path);

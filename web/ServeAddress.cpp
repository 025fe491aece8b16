#include "web/ServeAddress.h"

#include "platform/Error.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

std::string TServeAddress::Text() const
{
    return (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

TServeAddress ParseServeAddress(const std::string& text)
{
    TServeAddress address;
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos)
            throw EError(text + ": not [ADDRESS]:PORT");
        address.Host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        address.Host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (address.Host.empty())
        throw EError(text + ": the address before the port is empty");
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535)
        throw EError(text + ": the port is not a number from 0 to 65535");
    address.Port = value;
    return address;
}

bool IsLoopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string ReadServeToken(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EError(path + ": " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back()))
        line.pop_back();
    while (!line.empty() && blank(line.front()))
        line.erase(line.begin());
    if (line.size() < 16)
        throw EError(path + ": the token is shorter than 16 characters");
    for (const char c : line)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-._~+/=", c) == nullptr)
            throw EError(path + ": the token may hold only letters, digits and - . _ ~ + / =");
    return line;
}

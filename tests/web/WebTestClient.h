#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

// A client of raw bytes over TCP to 127.0.0.1, for requests no well-behaved client sends; the
// socket is closed with it.
class TRawClient {
public:
    // `receiveBuffer` > 0: the socket's receive buffer, set before it connects.
    explicit TRawClient(int port, int receiveBuffer = 0)
    {
        FSock = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(FSock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FSock < 0 || ::connect(FSock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("127.0.0.1:" + std::to_string(port) + ": cannot connect");
    }
    ~TRawClient() { ::close(FSock); }
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    // False once the server no longer takes bytes.
    bool Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(FSock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // What arrives until the server closes, `text` has been seen, or the time is up.
    std::string Receive(std::chrono::milliseconds limit, const std::string& text = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.empty() || FReceived.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd entry{FSock, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(FSock, buffer, sizeof buffer, 0);
            if (n <= 0) {
                FClosed = true;
                break;
            }
            FReceived.append(buffer, static_cast<std::size_t>(n));
        }
        return FReceived;
    }
    bool Closed() const { return FClosed; }
    int Fd() const { return FSock; }

private:
    int FSock = -1;
    std::string FReceived;
    bool FClosed = false;
};

// One whole request on a connection of its own; the answer as received.
inline std::string Request(int port, const std::string& head, const std::string& body = {})
{
    TRawClient client(port);
    client.Send(head + "\r\n\r\n" + body);
    return client.Receive(std::chrono::seconds(20));
}

inline int StatusOf(const std::string& answer)
{
    return answer.size() >= 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

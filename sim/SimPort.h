#pragma once

#include <memory>
#include <string>

// The simulator's end of the line: a pseudo-terminal it creates, or an existing
// port it opens, set to 38400 8N1 raw. Used by one thread at a time.
class TSimPort {
public:
    // Creates a pty pair and keeps its updater end open for the port's whole
    // life, so the line never hangs up while the updater is away and bytes sent
    // before it opens wait in the queue. With linkPath also a symbolic link to it.
    static std::unique_ptr<TSimPort> CreatePty(const std::string& linkPath);
    // Opens an existing port or pty (non-blocking, no controlling terminal).
    static std::unique_ptr<TSimPort> Attach(const std::string& path);
    ~TSimPort();  // closes everything and removes the link
    TSimPort(const TSimPort&) = delete;
    TSimPort& operator=(const TSimPort&) = delete;

    // The path the updater opens (pty), or the attached port's path.
    const std::string& Path() const { return FPath; }
    int Fd() const { return FFd; }  // ours: non-blocking, read and write

    // Readable when the updater has opened or closed the pty; -1 for an attached port.
    int WatchFd() const { return FWatchFd; }
    // The stretches of time in which the updater holds the pty open, counted
    // from the port's creation: the updater's open starts one, its last close ends it.
    struct TSessions {
        int Begun = 0;
        int Ended = 0;
        bool Held() const { return Begun > Ended; }
    };
    // Takes the pending notifications, in order, into Sessions. After a close it
    // lifts an exclusive lock the updater set on the pty, which our own open
    // descriptor would otherwise keep alive and make the next open fail.
    void HandleWatch();
    const TSessions& Sessions() const { return FSessions; }

    // Drops whatever waits on the line either way, as at an instrument's power-on.
    void DropQueued() const;
    // Waits until a real port has sent what it was given.
    void DrainOutput() const;

private:
    TSimPort() = default;

    std::string FPath;
    std::string FLinkPath;
    int FFd = -1;
    int FPeerFd = -1;   // the pty's updater end, held open; -1 for an attached port
    int FWatchFd = -1;
    int FHolders = 0;  // the updater's descriptors open on the pty
    TSessions FSessions;
};

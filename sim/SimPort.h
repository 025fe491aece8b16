#pragma once

#include "sim/PageScanner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TEvent;

// The simulator's end of the line: a pseudo-terminal it creates, or an existing
// port it opens, set to 38400 8N1 raw. Reads and writes never block; the
// simulator sleeps only in Wait and DrainOutput.
//
// Threading contract: used by one thread at a time (the simulator's run); only
// the stop event handed to Wait and DrainOutput is set from elsewhere.
class TSimPort {
public:
    // Creates a pty pair whose updater end keeps its settings between opens; bytes
    // sent while the updater is away wait in the queue for its next open. With
    // linkPath also a symbolic link to it.
    // Raises EError where the system has no pseudo-terminals.
    static std::unique_ptr<TSimPort> CreatePty(const std::string& linkPath);
    static bool CanCreatePty();
    // Opens an existing port (or, on POSIX, a pty). Raises EError("<path>: <reason>").
    static std::unique_ptr<TSimPort> Attach(const std::string& path);
    ~TSimPort();  // closes everything and removes the link
    TSimPort(const TSimPort&) = delete;
    TSimPort& operator=(const TSimPort&) = delete;

    // The path the updater opens (pty), or the attached port's name.
    const std::string& Path() const { return FPath; }

    // What a wait found; several may hold at once.
    struct TReady {
        bool Stop = false;
        bool Input = false;   // Read has something to give, or a loss to report
        bool Output = false;  // Write takes bytes again
        bool Watch = false;   // HandleWatch has notifications to take, or our pty came free
    };
    // Sleeps until `stop` is set, something of the above holds (Output only with
    // wantWrite; Input without wantRead only for a lost line), or the deadline
    // (TSimTime::max(): none). May return with nothing set before the deadline.
    // Raises EError when the system's wait fails.
    TReady Wait(TEvent& stop, TSimTime deadline, bool wantWrite, bool wantRead = true);
    // Copies up to `size` bytes that have arrived; 0 when there are none now.
    // Raises EError("<path>: <reason>") once the line is gone.
    std::size_t Read(std::uint8_t* dest, std::size_t size);
    // Hands over as many bytes as the line takes now; 0 when its queue is full.
    // Raises EError("<path>: <reason>") once the line is gone.
    std::size_t Write(const std::uint8_t* data, std::size_t count);

    // Whether the port sees the updater open and close it: only on our own pty.
    bool HasSessions() const;
    // The stretches of time in which the updater holds the pty open, counted
    // from the port's creation: the updater's open starts one, its last close ends it.
    struct TSessions {
        int Begun = 0;
        int Ended = 0;
        bool Held() const { return Begun > Ended; }
    };
    // Takes the pending notifications into Sessions. They tell the order of opens and
    // closes; whether anyone still holds the pty, the line itself tells, as the
    // system merges notifications that follow each other unread. When the updater
    // lets go it lifts an exclusive lock the updater left on the pty, which would
    // otherwise outlive it and make the next open fail.
    void HandleWatch();
    const TSessions& Sessions() const { return FSessions; }

    // Drops whatever waits on the line either way, as at an instrument's power-on.
    void DropQueued();
    // Waits until a real port has sent what it was given, or until `stop` is set.
    void DrainOutput(TEvent& stop);

private:
    struct TImpl;
    TSimPort();

    std::string FPath;
    TSessions FSessions;
    std::unique_ptr<TImpl> FImpl;
};

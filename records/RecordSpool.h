#pragma once

#include "records/Record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TEvent;

// The records a store keeps on this computer until its server has them: a file of JSON lines,
// one record a line, shared by every upk process of the computer. Appenders add to its end under
// the file's lock (AppendToFile). One deliverer at a time, holding the right to deliver, reads from
// the front and then cuts what it delivered: in place, under the appenders' lock, so that a line
// appended meanwhile stays, and no appender ever writes into a file that was renamed away.
//
// Threading contract: an object is used by one thread at a time; any number of objects, threads
// and processes may share one file. Errors are EError("PATH: reason").

// One whole line of the spool, without its line end, and the offset just after it.
struct TSpoolLine {
    std::string Text;
    std::uint64_t End = 0;
};

class TRecordSpool {
public:
    // The right to deliver the spool, among every process; given up when destroyed.
    class TDelivery {
    public:
        TDelivery(TDelivery&& other) noexcept;
        TDelivery& operator=(TDelivery&&) = delete;
        TDelivery(const TDelivery&) = delete;
        ~TDelivery();

    private:
        friend class TRecordSpool;
        explicit TDelivery(std::intptr_t handle) : FHandle(handle) {}
        std::intptr_t FHandle;
    };

    // `path` ends in ".jsonl"; the deliverer's lock and the file of refused lines are beside it.
    explicit TRecordSpool(std::string path);

    const std::string& Path() const { return FPath; }
    // Where lines that no server will take are set aside: "spool-NAME-refused.jsonl".
    const std::string& RefusedPath() const { return FRefusedPath; }

    void Append(const TRecord& record) const;
    void Refuse(const std::string& line) const;
    // True when there is no spool or nothing in it.
    bool Empty() const;

    // The right to deliver, or nothing while another holds it.
    std::optional<TDelivery> TryDelivery() const;

    // Up to `count` whole lines from the offset `from` on (a line still being written is not
    // whole); none when there is no spool. Waiting for the appenders' lock ends when `stop` is set.
    std::vector<TSpoolLine> Lines(std::uint64_t from, std::size_t count, const TEvent& stop) const;

    // Takes the first `delivered` bytes out, keeping whatever follows them.
    void Cut(std::uint64_t delivered, const TEvent& stop) const;

private:
    std::string FPath;
    std::string FStem;
    std::string FRefusedPath;
};

// The folder of the spools: $XDG_STATE_HOME/upk when that is absolute, else ~/.local/state/upk;
// empty when this user has no home folder.
std::string SpoolFolder();

// Makes each missing folder of `folder` for this user alone (0700), as XDG asks of state folders.
void MakeSpoolFolder(const std::string& folder);

#pragma once

// What the suites of both windows share: the dialog script and the sample file.
#include "form/Dialogs.h"
#include "platform/Utf8Path.h"
#include "support/Files.h"
#include "updatefile/UpdateFile.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Answers the program's dialogs from a queue and remembers what they asked.
// An empty queue answers No, OK for messages, and Cancel for the file dialog.
class TDialogScript {
public:
    TDialogScript()
    {
        SetDialogAnswerer([this](const TDialogRequest& request) {
            Requests.push_back(request);
            if (OnRequest)
                OnRequest(request);
            if (!Replies.empty()) {
                TDialogReply reply = Replies.front();
                Replies.pop_front();
                return reply;
            }
            switch (request.Kind) {
            case TDialogKind::Question: return TDialogReply{TDialogAnswer::No, {}};
            case TDialogKind::OpenFile: return TDialogReply{TDialogAnswer::Cancel, {}};
            default: return TDialogReply{TDialogAnswer::Ok, {}};
            }
        });
    }
    ~TDialogScript() { SetDialogAnswerer(nullptr); }
    TDialogScript(const TDialogScript&) = delete;
    TDialogScript& operator=(const TDialogScript&) = delete;

    void Yes() { Replies.push_back({TDialogAnswer::Yes, {}}); }
    void No() { Replies.push_back({TDialogAnswer::No, {}}); }
    void Choose(const std::string& path) { Replies.push_back({TDialogAnswer::Ok, path}); }
    void Cancel() { Replies.push_back({TDialogAnswer::Cancel, {}}); }

    std::vector<std::string> Texts(TDialogKind kind) const
    {
        std::vector<std::string> texts;
        for (const auto& request : Requests)
            if (request.Kind == kind)
                texts.push_back(request.Text);
        return texts;
    }

    std::deque<TDialogReply> Replies;
    std::vector<TDialogRequest> Requests;
    std::function<void(const TDialogRequest&)> OnRequest;  // called inside the dialog, before it answers
};

// A small update file: hardware 2.105 with revisions 3 and 7, software 1.2.0.3 and 1.2.0.4.
inline std::string WriteSampleFile(const std::filesystem::path& path, int pages = 12, std::uint16_t pageSize = 72)
{
    TPackOptions pack;
    pack.PageSize = pageSize;
    pack.HwMajor = 2;
    pack.HwMinor = 105;
    pack.HwRevision = 3;
    pack.HwList = {7, 3};
    pack.SwList = {0x1204, 0x1203};
    pack.PageHeader = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    TBytes image(static_cast<std::size_t>(pages) * (pageSize - 8));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    WriteBytes(path, PackUpdateFile(image, pack));
    return Utf8Text(path);
}

#include "cli/RunRecord.h"

#include "updatefile/UpdateFile.h"

#include <cmath>
#include <cstdio>

const char* OutcomeName(TOutcome outcome)
{
    switch (outcome) {
    case TOutcome::Done:
        return "done";
    case TOutcome::Stopped:
        return "stopped";
    case TOutcome::HwIncompatible:
        return "hw-incompatible";
    case TOutcome::SwIncompatible:
        return "sw-incompatible";
    case TOutcome::PageError:
        return "page-error";
    case TOutcome::Defective:
        return "defective";
    case TOutcome::Timeout:
        return "timeout";
    case TOutcome::PortError:
        return "port-error";
    }
    return "stopped";
}

std::string IsoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string JsonLine(const nlohmann::ordered_json& object)
{
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string TInstrumentVersions::Hardware() const
{
    return HardwareLine(HwMajor, HwMinor, HwRevision);
}

std::string TInstrumentVersions::Software() const
{
    return SoftwareLine(SwVersion);
}

nlohmann::ordered_json TRunRecord::ToJson() const
{
    nlohmann::ordered_json line;
    line["start"] = IsoTime(Start);
    line["end"] = IsoTime(End);
    line["port"] = Port;
    line["file"] = File;
    line["sha256"] = Sha256;
    line["pages"] = Pages;
    line["page_size"] = PageSize;
    line["hardware"] = Instrument ? nlohmann::ordered_json(Instrument->Hardware()) : nlohmann::ordered_json();
    line["software"] = Instrument ? nlohmann::ordered_json(Instrument->Software()) : nlohmann::ordered_json();
    line["waivers"] = {{"hardware", HwCheckWaived}, {"software", SwCheckWaived}};
    line["page_frames_sent"] = PageFramesSent;
    line["pages_requested_again"] = PagesRequestedAgain;
    line["noise_bytes"] = NoiseBytes;
    line["bytes_in"] = BytesIn;
    line["bytes_out"] = BytesOut;
    line["elapsed"] = std::round(Elapsed * 1000) / 1000;
    line["outcome"] = OutcomeName(Outcome);
    line["exit_code"] = ExitCode;
    line["message"] = Message;
    return line;
}

#include "web/Metrics.h"

#include <cstdio>

namespace {

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string PrometheusLabel(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

const std::vector<double>& TStationMetrics::Buckets()
{
    static const std::vector<double> bounds{1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
    return bounds;
}

TStationMetrics::TStationMetrics() : FBucketCounts(Buckets().size(), 0) {}

void TStationMetrics::RunEnded(const std::string& outcome, const std::string& location, double seconds,
                               std::uint64_t bytes)
{
    ++FRuns[{outcome, location}];
    FBytes += bytes;
    if (seconds >= 0) {
        ++FDurationCount;
        FDurationSum += seconds;
        for (std::size_t i = 0; i < Buckets().size(); ++i)
            if (seconds <= Buckets()[i])
                ++FBucketCounts[i];
    }
}

void TStationMetrics::SetGauges(int inProgress, int sockets)
{
    FInProgress = inProgress;
    FSockets = sockets;
}

std::string TStationMetrics::Text() const
{
    std::string out;
    out += "# HELP upk_runs_total Runs ended, by outcome and socket.\n# TYPE upk_runs_total counter\n";
    for (const auto& [key, count] : FRuns)
        out += "upk_runs_total{outcome=\"" + PrometheusLabel(key.first) + "\",location=\"" +
               PrometheusLabel(key.second) + "\"} " + std::to_string(count) + "\n";
    out += "# HELP upk_runs_in_progress Runs under way.\n# TYPE upk_runs_in_progress gauge\n";
    out += "upk_runs_in_progress " + std::to_string(FInProgress) + "\n";
    out += "# HELP upk_sockets Sockets with an adapter plugged in.\n# TYPE upk_sockets gauge\n";
    out += "upk_sockets " + std::to_string(FSockets) + "\n";
    out += "# HELP upk_run_duration_seconds How long runs with an instrument took.\n"
           "# TYPE upk_run_duration_seconds histogram\n";
    for (std::size_t i = 0; i < Buckets().size(); ++i)
        out += "upk_run_duration_seconds_bucket{le=\"" + Number(Buckets()[i]) + "\"} " +
               std::to_string(FBucketCounts[i]) + "\n";
    out += "upk_run_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(FDurationCount) + "\n";
    out += "upk_run_duration_seconds_sum " + Number(FDurationSum) + "\n";
    out += "upk_run_duration_seconds_count " + std::to_string(FDurationCount) + "\n";
    out += "# HELP upk_bytes_sent_total Bytes sent to instruments by ended runs.\n"
           "# TYPE upk_bytes_sent_total counter\n";
    out += "upk_bytes_sent_total " + std::to_string(FBytes) + "\n";
    return out;
}

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The station's figures in the Prometheus text exposition format. Labels are the run's outcome
// name and the socket's location (or port name): both bounded by what the station serves.
// Threading contract: one thread (the station's main thread); Text() is handed to the server as a copy.
class TStationMetrics {
public:
    TStationMetrics();

    void RunEnded(const std::string& outcome, const std::string& location, double seconds, std::uint64_t bytes);
    void SetGauges(int inProgress, int sockets);
    std::string Text() const;

    // The bucket bounds of upk_run_duration_seconds, in seconds.
    static const std::vector<double>& Buckets();

private:
    std::map<std::pair<std::string, std::string>, std::uint64_t> FRuns;  // (outcome, location)
    std::vector<std::uint64_t> FBucketCounts;
    std::uint64_t FDurationCount = 0;
    double FDurationSum = 0;
    std::uint64_t FBytes = 0;
    int FInProgress = 0;
    int FSockets = 0;
};

// A label value as the exposition format writes it: backslash, double quote and line feed escaped.
std::string PrometheusLabel(const std::string& value);

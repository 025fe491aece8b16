#include "web/Metrics.h"

#include "support/ChildProcess.h"
#include "support/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using TJson = nlohmann::json;

// What Prometheus' own parser reads from the text (Debian's python3-prometheus-client).
TJson Parsed(const std::string& text)
{
    TTempDir dir("upk-metrics");
    std::ofstream(dir.Path() / "metrics.txt") << text;
    TChildProcess parser({"/usr/bin/python3", UPK_SOURCE_DIR "/tests/web/parse_metrics.py",
                          (dir.Path() / "metrics.txt").string()},
                         dir.Path(), dir.Path() / "err");
    const std::string line = parser.FirstLine();
    EXPECT_EQ(parser.Wait(), 0) << ReadText(dir.Path() / "err");
    return line.empty() ? TJson() : TJson::parse(line);
}

double Sample(const TJson& parsed, const std::string& name, const TJson& labels = TJson::object())
{
    for (const TJson& sample : parsed["samples"])
        if (sample[0] == name && sample[1] == labels)
            return sample[2];
    ADD_FAILURE() << "no sample " << name << labels.dump() << " in " << parsed.dump();
    return -1;
}

// Every family parses with its type; a location of quotes, backslashes and a line break stays one
// label value; the histogram's buckets add up.
TEST(MetricsTest, PrometheusParsesEveryFamily)
{
    TStationMetrics metrics;
    const std::string odd = "1-1.\"3\"\\x\nnext";
    metrics.RunEnded("done", "1-1.1", 4.5, 1000);
    metrics.RunEnded("done", "1-1.1", 12, 2000);
    metrics.RunEnded("defective", odd, 0.5, 300);
    metrics.RunEnded("port-error", "1-1.2", -1, 0);  // no instrument: no duration
    metrics.SetGauges(2, 5);

    const TJson parsed = Parsed(metrics.Text());
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["types"], (TJson{{"upk_runs", "counter"},
                                      {"upk_runs_in_progress", "gauge"},
                                      {"upk_sockets", "gauge"},
                                      {"upk_run_duration_seconds", "histogram"},
                                      {"upk_bytes_sent", "counter"}}));
    EXPECT_EQ(Sample(parsed, "upk_runs_total", {{"outcome", "done"}, {"location", "1-1.1"}}), 2);
    EXPECT_EQ(Sample(parsed, "upk_runs_total", {{"outcome", "defective"}, {"location", odd}}), 1);
    EXPECT_EQ(Sample(parsed, "upk_runs_total", {{"outcome", "port-error"}, {"location", "1-1.2"}}), 1);
    EXPECT_EQ(Sample(parsed, "upk_runs_in_progress"), 2);
    EXPECT_EQ(Sample(parsed, "upk_sockets"), 5);
    EXPECT_EQ(Sample(parsed, "upk_bytes_sent_total"), 3300);
    EXPECT_EQ(Sample(parsed, "upk_run_duration_seconds_bucket", {{"le", "1"}}), 1);
    EXPECT_EQ(Sample(parsed, "upk_run_duration_seconds_bucket", {{"le", "5"}}), 2);
    EXPECT_EQ(Sample(parsed, "upk_run_duration_seconds_bucket", {{"le", "20"}}), 3);
    EXPECT_EQ(Sample(parsed, "upk_run_duration_seconds_bucket", {{"le", "+Inf"}}), 3);
    EXPECT_EQ(Sample(parsed, "upk_run_duration_seconds_count"), 3);
    EXPECT_DOUBLE_EQ(Sample(parsed, "upk_run_duration_seconds_sum"), 17);
}

}  // namespace

// `upk flash` on a production line: several instruments at once, one after another, machine-readable
// events and the record of every run, each against simulators on their own ptys.
#include "platform/Sha256.h"
#include "platform/WholeFile.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "support/TerminalRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using TJson = nlohmann::json;

class TUpk : public TNamedChildProcess {
public:
    TUpk(std::vector<std::string> args, const fs::path& dir, const std::string& name)
        : TNamedChildProcess(UPK_BIN, std::move(args), dir, name)
    {
    }
};

std::vector<TJson> JsonLines(const std::string& text)
{
    std::vector<TJson> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        TJson parsed = TJson::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a whole JSON line: " << line;
        if (!parsed.is_discarded())
            lines.push_back(std::move(parsed));
    }
    return lines;
}

const std::regex kIsoTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

class ProductionLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 24 pages of 72 bytes for hardware 2.105.3, software 1.2.0.3.
        FFile = PackSampleFile({.Pages = 24,
                                .PageSize = 72,
                                .Byte = [](std::size_t i) { return static_cast<std::uint8_t>(i * 13 + 7); }});
        WriteBytes(FDir.Path() / "image.upk", FFile);
    }

    // A simulator on its own pty, its report in <name>.json.
    std::unique_ptr<TUpk> Simulator(const std::string& name, std::vector<std::string> extra)
    {
        std::vector<std::string> args{"simulate", "--pty",   "--start-on-open",  "--expect", "image.upk",
                                      "--report", name + ".json", "--answer-timeout", "500"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<TUpk>(args, FDir.Path(), name);
        FPorts[name] = sim->FirstLine();
        EXPECT_FALSE(FPorts[name].empty()) << sim->Err();
        return sim;
    }

    std::vector<TJson> Record() const { return JsonLines(ReadText(FDir.Path() / "record.jsonl")); }
    TJson Report(const std::string& name) const { return TJson::parse(ReadText(FDir.Path() / (name + ".json"))); }

    TTempDir FDir{"upk-line"};
    TBytes FFile;
    std::map<std::string, std::string> FPorts;
};

// Five instruments at once: three good, one that reports a defect, one that never speaks. The good
// ones end verified, the bad ones with their outcome; every run leaves its line in the shared record.
TEST_F(ProductionLineTest, SeveralPortsAtOnce)
{
    std::vector<std::unique_ptr<TUpk>> sims;
    for (const char* name : {"good1", "good2", "good3"})
        sims.push_back(Simulator(name, {"--baud", "0"}));
    sims.push_back(Simulator("defective", {"--baud", "0", "--defective-at", "4"}));
    sims.push_back(Simulator("silent", {"--silent"}));

    std::vector<std::string> args{"flash", "--yes", "--timeout", "2", "--record", "record.jsonl"};
    for (const auto& [name, port] : FPorts)
        args.insert(args.end(), {"--port", port});
    args.push_back("image.upk");
    TUpk flash(args, FDir.Path(), "flash");
    const int code = flash.Wait();
    const std::string out = flash.Output();
    EXPECT_EQ(code, 1) << out << flash.Err();
    for (auto& sim : sims)
        sim->Wait();

    for (const char* name : {"good1", "good2", "good3"}) {
        const TJson report = Report(name);
        EXPECT_EQ(report["passed"], true) << name << ": " << report.dump();
    }
    const std::map<std::string, std::pair<std::string, int>> expected{
        {"good1", {"done", 0}},         {"good2", {"done", 0}},       {"good3", {"done", 0}},
        {"defective", {"defective", 1}}, {"silent", {"timeout", 1}}};

    // The summary names each port with its outcome and exit code.
    for (const auto& [name, result] : expected) {
        const std::regex row(FPorts[name] + R"(\s+)" + result.first + R"(\s+\S+\s+\S+( s)?\s+)" +
                             std::to_string(result.second) + R"(\s)");
        EXPECT_TRUE(std::regex_search(out, row)) << name << " in\n" << out;
    }
    EXPECT_EQ(out.find('\r'), std::string::npos) << "plain lines when not on a terminal";

    const std::vector<TJson> record = Record();
    ASSERT_EQ(record.size(), expected.size()) << ReadText(FDir.Path() / "record.jsonl");
    const std::string sha = Sha256Hex(FFile.data(), FFile.size());
    for (const TJson& line : record) {
        std::string name;
        for (const auto& [n, port] : FPorts)
            if (line["port"] == port)
                name = n;
        ASSERT_FALSE(name.empty()) << line.dump();
        SCOPED_TRACE(name);
        EXPECT_EQ(line["outcome"], expected.at(name).first);
        EXPECT_EQ(line["exit_code"], expected.at(name).second);
        EXPECT_EQ(line["sha256"], sha);
        EXPECT_EQ(line["file"], (FDir.Path() / "image.upk").string());
        EXPECT_EQ(line["pages"], 24);
        EXPECT_EQ(line["page_size"], 72);
        EXPECT_TRUE(std::regex_match(line["start"].get<std::string>(), kIsoTime)) << line["start"];
        EXPECT_TRUE(std::regex_match(line["end"].get<std::string>(), kIsoTime)) << line["end"];
        EXPECT_LE(line["start"].get<std::string>(), line["end"].get<std::string>());
        EXPECT_EQ(line["waivers"], (TJson{{"hardware", false}, {"software", false}}));
        if (name == "silent") {
            EXPECT_TRUE(line["hardware"].is_null());
            EXPECT_EQ(line["bytes_in"], 0);
            EXPECT_EQ(line["page_frames_sent"], 0);
        } else {
            EXPECT_EQ(line["hardware"], "2.105.3");
            EXPECT_EQ(line["software"], "1.2.0.3");
        }
        if (name.rfind("good", 0) == 0) {
            EXPECT_EQ(line["page_frames_sent"], 24);
            EXPECT_EQ(line["bytes_out"], 24 * (72 + 6));
            EXPECT_EQ(line["bytes_in"], (24 + 24) * 12) << "a request and a progress report per page";
            EXPECT_EQ(line["noise_bytes"], 0);
            EXPECT_THAT(line["message"].get<std::string>(), HasSubstr("Loading is successfully completed!"));
        }
        if (name == "defective") {
            EXPECT_EQ(line["page_frames_sent"], 4);
            EXPECT_THAT(line["message"].get<std::string>(), HasSubstr("The device is defective."));
        }
    }
}

// The events of one run, in order, each with its port and time stamp.
TEST_F(ProductionLineTest, JsonEventsOfARun)
{
    auto sim = Simulator("sim", {"--baud", "0", "--hw", "2.105.9"});
    TUpk flash({"flash", "--json", "--yes", "--skip-sw-check", "--port", FPorts["sim"], "image.upk"}, FDir.Path(),
               "flash");
    const int code = flash.Wait();
    EXPECT_EQ(code, 1) << flash.Err();
    sim->Wait();
    EXPECT_EQ(flash.Err(), "") << "with --json the events carry everything";

    std::string all = flash.Output();
    const std::vector<TJson> events = JsonLines(all);
    ASSERT_GE(events.size(), 4u) << all;
    std::vector<std::string> names;
    for (const TJson& event : events) {
        names.push_back(event["event"]);
        EXPECT_EQ(event["port"], FPorts["sim"]) << event.dump();
        EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), kIsoTime)) << event.dump();
    }
    // Start confirmed, the port open, the instrument's versions, the refused hardware, the end.
    EXPECT_EQ(names, (std::vector<std::string>{"question", "open", "instrument", "question", "end"})) << all;
    EXPECT_EQ(events[0]["which"], "start");
    EXPECT_EQ(events[0]["answer"], "yes");
    EXPECT_EQ(events[2]["hardware"], "2.105.9");
    EXPECT_EQ(events[2]["software"], "1.2.0.3");
    EXPECT_EQ(events[3]["which"], "hardware");
    EXPECT_EQ(events[3]["answer"], "no") << "standard input is no terminal";
    EXPECT_EQ(events[4]["outcome"], "hw-incompatible");
    EXPECT_EQ(events[4]["exit_code"], 1);
    EXPECT_EQ(events[4]["message"], "Device's hardware version is incompatible with the loading file!");
}

TEST_F(ProductionLineTest, JsonProgressUpToTheLastPage)
{
    auto sim = Simulator("sim", {"--baud", "0"});
    TUpk flash({"flash", "--json", "--yes", "--port", FPorts["sim"], "image.upk"}, FDir.Path(), "flash");
    EXPECT_EQ(flash.Wait(), 0) << flash.Err();
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    const std::vector<TJson> events = JsonLines(flash.Output());
    std::vector<int> pages;
    std::uint64_t lastBytes = 0;
    for (const TJson& event : events) {
        if (event["event"] != "progress")
            continue;
        pages.push_back(event["page"]);
        EXPECT_EQ(event["pages"], 24);
        EXPECT_GE(event["bytes_sent"].get<std::uint64_t>(), lastBytes);
        lastBytes = event["bytes_sent"];
        EXPECT_GE(event["elapsed"].get<double>(), 0);
    }
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back(), 24);
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    EXPECT_EQ(lastBytes, 24u * (72 + 6));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_EQ(events.back()["outcome"], "done");
    EXPECT_EQ(events.back()["exit_code"], 0);
}

// One instrument after another on the same port: each run a fresh open, each verified and recorded.
TEST_F(ProductionLineTest, RepeatServesTheNextInstrument)
{
    auto sim = Simulator("sim", {"--baud", "0", "--runs", "3"});
    TUpk flash({"flash", "--yes", "--repeat", "--count", "3", "--record", "record.jsonl", "--port", FPorts["sim"],
                "image.upk"},
               FDir.Path(), "flash");
    EXPECT_EQ(flash.Wait(), 0) << flash.Output() << flash.Err();
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    const std::string out = flash.Output();
    std::size_t prompts = 0;
    for (std::size_t at = out.find("Connect the next instrument and switch it on"); at != std::string::npos;
         at = out.find("Connect the next instrument and switch it on", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 2u) << out;
    EXPECT_THAT(out, HasSubstr("Instruments updated: 3 done, 0 failed."));

    const TJson reports = Report("sim");
    ASSERT_TRUE(reports.is_array()) << reports.dump();
    ASSERT_EQ(reports.size(), 3u);
    for (const TJson& report : reports)
        EXPECT_EQ(report["passed"], true) << report.dump();
    const std::vector<TJson> record = Record();
    ASSERT_EQ(record.size(), 3u);
    for (const TJson& line : record) {
        EXPECT_EQ(line["outcome"], "done");
        EXPECT_EQ(line["page_frames_sent"], 24);
    }
    EXPECT_LE(record[0]["end"].get<std::string>(), record[1]["start"].get<std::string>());
}

// A port that cannot be opened ends --repeat with its exit code, not as a session without failures.
TEST_F(ProductionLineTest, RepeatOnAPortThatCannotOpenExitsThree)
{
    TUpk flash({"flash", "--yes", "--repeat", "--open-timeout", "1", "--port", (FDir.Path() / "no-such-port").string(),
                "image.upk"},
               FDir.Path(), "flash");
    EXPECT_EQ(flash.Wait(), 3) << flash.Output() << flash.Err();
    EXPECT_THAT(flash.Err(), HasSubstr("no-such-port: No such file or directory"));
    EXPECT_THAT(flash.Output(), HasSubstr("Instruments updated: 0 done, 0 failed."));
}

// With --json, the wait for the next instrument is a note programs can tell apart, and the totals an event.
TEST_F(ProductionLineTest, JsonRepeatNamesTheWaitForTheNextInstrument)
{
    auto sim = Simulator("sim", {"--baud", "0", "--runs", "2"});
    TUpk flash({"flash", "--json", "--yes", "--repeat", "--count", "2", "--port", FPorts["sim"], "image.upk"},
               FDir.Path(), "flash");
    EXPECT_EQ(flash.Wait(), 0) << flash.Output() << flash.Err();
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    std::vector<TJson> notes;
    std::vector<TJson> ends;
    const std::vector<TJson> events = JsonLines(flash.Output());
    for (const TJson& event : events) {
        if (event["event"] == "note")
            notes.push_back(event);
        if (event["event"] == "end")
            ends.push_back(event);
    }
    ASSERT_EQ(notes.size(), 1u) << flash.Output();
    EXPECT_EQ(notes[0]["topic"], "next-instrument");
    EXPECT_EQ(notes[0]["text"], "Connect the next instrument and switch it on.");
    ASSERT_EQ(ends.size(), 2u);
    for (const TJson& end : ends) {
        EXPECT_EQ(end["outcome"], "done");
        EXPECT_EQ(end["exit_code"], 0);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "totals");
    EXPECT_EQ(events.back()["done"], 2);
    EXPECT_EQ(events.back()["failed"], 0);
}

// Ctrl-C stops every port: each run ends stopped and recorded, each port closed.
TEST_F(ProductionLineTest, InterruptStopsEveryPort)
{
    auto first = Simulator("first", {"--write-ms", "200"});
    auto second = Simulator("second", {"--write-ms", "200"});
    TUpk flash({"flash", "--yes", "--record", "record.jsonl", "--ports", FPorts["first"] + "," + FPorts["second"],
                "image.upk"},
               FDir.Path(), "flash");
    ASSERT_TRUE(flash.WaitForOutput(FPorts["first"] + ": instrument")) << flash.Output();
    ASSERT_TRUE(flash.WaitForOutput(FPorts["second"] + ": instrument")) << flash.Output();
    kill(flash.Pid(), SIGINT);
    EXPECT_EQ(flash.Wait(30s), 1) << flash.Output() << flash.Err();
    // Each simulator saw its line closed by the updater.
    for (auto* sim : {first.get(), second.get()}) {
        kill(sim->Pid(), SIGTERM);
        sim->Wait();
    }
    for (const char* name : {"first", "second"})
        EXPECT_EQ(Report(name)["outcome"], "port-closed") << name;
    const std::vector<TJson> record = Record();
    ASSERT_EQ(record.size(), 2u);
    for (const TJson& line : record) {
        EXPECT_EQ(line["outcome"], "stopped");
        EXPECT_EQ(line["message"], "interrupted");
    }
    EXPECT_THAT(flash.Output(), HasSubstr("stopped"));
}

// On a terminal the ports are a table rewritten in place, then the summary.
TEST_F(ProductionLineTest, TableOnATerminal)
{
    auto first = Simulator("first", {"--baud", "0"});
    auto second = Simulator("second", {"--baud", "0"});
    const TTerminalRun run = RunOnTerminal({UPK_BIN, "flash", "--yes", "--port", FPorts["first"], "--port",
                                            FPorts["second"], (FDir.Path() / "image.upk").string()});
    const std::string& out = run.Output;
    EXPECT_EQ(run.ExitCode, 0) << out;
    EXPECT_THAT(out, HasSubstr("\033[3A")) << "header and two ports rewritten in place";
    EXPECT_THAT(out, HasSubstr("24/24"));
    EXPECT_EQ(out.find(FPorts["first"] + ": "), std::string::npos) << "no plain lines on a terminal";
    EXPECT_TRUE(std::regex_search(out, std::regex(FPorts["second"] + R"(\s+done\s+24/24)"))) << out;
    first->Wait();
    second->Wait();
}

// Two processes append to one record file at once: every line arrives whole.
TEST(RecordFileTest, TwoProcessesShareOneFileLineByLine)
{
    TTempDir dir("upk-record");
    const fs::path file = dir.Path() / "record.jsonl";
    // A line longer than a pipe's atomic write, so only the one-write append keeps it whole.
    auto lineOf = [](int writer, int n) {
        return "{\"writer\":" + std::to_string(writer) + ",\"n\":" + std::to_string(n) + ",\"pad\":\"" +
               std::string(5000 + n % 7, 'a' + writer) + "\"}\n";
    };
    std::vector<pid_t> writers;
    for (int writer = 0; writer < 2; ++writer) {
        const pid_t pid = fork();
        if (pid == 0) {
            int failed = 0;
            for (int n = 0; n < 300; ++n) {
                try {
                    AppendToFile(file.string(), lineOf(writer, n));
                } catch (...) {
                    ++failed;
                }
            }
            _exit(failed ? 1 : 0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<int, int> next;
    for (const TJson& line : JsonLines(ReadText(file))) {
        const int writer = line["writer"];
        EXPECT_EQ(line["n"], next[writer]) << "each writer's lines in its own order";
        next[writer] = line["n"].get<int>() + 1;
        EXPECT_EQ(line.dump() + "\n", TJson::parse(lineOf(writer, line["n"])).dump() + "\n");
    }
    EXPECT_EQ(next[0], 300);
    EXPECT_EQ(next[1], 300);
}

}  // namespace

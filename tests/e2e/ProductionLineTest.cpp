// `upk flash` on a production line: several instruments at once, one after another, machine-readable
// events and the record of every run, each against simulators on their own ptys.
#include "platform/Sha256.h"
#include "platform/WholeFile.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "support/TerminalRun.h"
#include "support/TerminalScreen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using TJson = nlohmann::json;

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

namespace {

using ::testing::Not;

// A process as /proc shows it.
struct TProcessInfo {
    pid_t Parent = 0;
    char State = 0;  // 'Z': ended, not yet reaped
    std::vector<std::string> Args;
};

std::optional<TProcessInfo> ProcessInfo(pid_t pid)
{
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const std::string stat = ReadText(dir / "stat");
    // The command's name is in parentheses and may hold anything: state and parent follow the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    TProcessInfo info;
    std::istringstream rest(stat.substr(close + 1));
    rest >> info.State >> info.Parent;
    const std::string cmdline = ReadText(dir / "cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        info.Args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    return info;
}

// The process that `parent` started to serve `port`; -1 when there is none.
pid_t ChildServing(pid_t parent, const std::string& port)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        const std::optional<TProcessInfo> info = ProcessInfo(pid);
        if (info && info->Parent == parent && std::find(info->Args.begin(), info->Args.end(), port) != info->Args.end())
            return pid;
    }
    return -1;
}

// Another's process, whose end this one can wait for (a pidfd); held from before anything
// happens to it, so its id cannot be reused meanwhile.
class TWatchedProcess {
public:
    explicit TWatchedProcess(pid_t pid) : FFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
    {
        if (FFd < 0)
            ADD_FAILURE() << "pidfd_open " << pid << ": " << std::strerror(errno);
    }
    ~TWatchedProcess()
    {
        if (FFd >= 0)
            close(FFd);
    }
    TWatchedProcess(const TWatchedProcess&) = delete;
    TWatchedProcess& operator=(const TWatchedProcess&) = delete;

    bool EndsWithin(std::chrono::milliseconds limit) const
    {
        pollfd p{FFd, POLLIN, 0};
        return FFd >= 0 && poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int FFd;
};

// Whether the port can be had for exclusive use, as upk takes it.
bool PortFree(const std::string& port)
{
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return locked;
}

// A simulator's report of its first run (a single object, or the first of several).
TJson FirstRun(const TJson& report)
{
    return report.is_array() && !report.empty() ? report[0] : report;
}

// However the parent of a several-port run ends, its children end with it: each run stops as
// on Ctrl-C, is recorded and lets its port go.
TEST_F(ProductionLineTest, ChildrenEndWithTheirParent)
{
    // Runs of half a minute, and a second run each, so the simulators stay to be asked about the first.
    auto first = Simulator("first", {"--write-ms", "1200", "--runs", "2"});
    auto second = Simulator("second", {"--write-ms", "1200", "--runs", "2"});
    TUpk flash({"flash", "--yes", "--record", "record.jsonl", "--ports", FPorts["first"] + "," + FPorts["second"],
                "image.upk"},
               FDir.Path(), "flash");
    ASSERT_TRUE(flash.WaitForOutput(FPorts["first"] + ": instrument")) << flash.Output();
    ASSERT_TRUE(flash.WaitForOutput(FPorts["second"] + ": instrument")) << flash.Output();
    std::vector<std::unique_ptr<TWatchedProcess>> children;
    for (const char* name : {"first", "second"}) {
        const pid_t child = ChildServing(flash.Pid(), FPorts[name]);
        ASSERT_GT(child, 0) << name;
        children.push_back(std::make_unique<TWatchedProcess>(child));
    }

    kill(flash.Pid(), SIGKILL);
    flash.Wait();
    for (const auto& child : children)
        EXPECT_TRUE(child->EndsWithin(10s)) << "a child lives on";
    for (const char* name : {"first", "second"})
        EXPECT_TRUE(PortFree(FPorts[name])) << name;
    for (auto* sim : {first.get(), second.get()}) {
        kill(sim->Pid(), SIGTERM);
        sim->Wait();
    }
    for (const char* name : {"first", "second"})
        EXPECT_EQ(FirstRun(Report(name))["outcome"], "port-closed") << name << ": " << Report(name).dump();

    const std::string text = ReadText(FDir.Path() / "record.jsonl");
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    const std::vector<TJson> record = JsonLines(text);
    ASSERT_EQ(record.size(), 2u) << text;
    for (const TJson& line : record) {
        EXPECT_EQ(line["outcome"], "stopped");
        EXPECT_EQ(line["message"], "interrupted");
    }
}

// A port whose process is killed mid-run still ends: the parent tells its end and records it,
// exits with a documented code, and the other port completes.
TEST_F(ProductionLineTest, AChildThatDiesIsEndedByItsParent)
{
    auto killed = Simulator("killed", {"--write-ms", "200"});
    auto good = Simulator("good", {"--write-ms", "20"});
    TUpk flash({"flash", "--yes", "--json", "--record", "record.jsonl", "--ports",
                FPorts["killed"] + "," + FPorts["good"], "image.upk"},
               FDir.Path(), "flash");
    ASSERT_TRUE(flash.WaitForOutput(R"("event":"instrument","port":")" + FPorts["killed"] + "\"")) << flash.Output();
    const pid_t child = ChildServing(flash.Pid(), FPorts["killed"]);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(flash.Wait(), 1) << flash.Output() << flash.Err();
    killed->Wait();
    EXPECT_EQ(good->Wait(), 0) << good->Err();

    std::map<std::string, TJson> ends;
    for (const TJson& event : JsonLines(flash.Output()))
        if (event["event"] == "end")
            ends[event["port"]] = event;
    ASSERT_EQ(ends.size(), 2u) << flash.Output();
    EXPECT_EQ(ends[FPorts["good"]]["outcome"], "done");
    const TJson& end = ends[FPorts["killed"]];
    EXPECT_EQ(end["outcome"], "port-error");
    EXPECT_EQ(end["exit_code"], 1);
    EXPECT_EQ(end["message"], "its process ended without a result (killed by signal 9)");
    EXPECT_TRUE(std::regex_match(end["time"].get<std::string>(), kIsoTime)) << end.dump();

    std::map<std::string, TJson> lines;
    for (const TJson& line : Record())
        lines[line["port"]] = line;
    ASSERT_EQ(lines.size(), 2u) << ReadText(FDir.Path() / "record.jsonl");
    EXPECT_EQ(lines[FPorts["good"]]["outcome"], "done");
    const TJson& line = lines[FPorts["killed"]];
    EXPECT_EQ(line["outcome"], "port-error");
    EXPECT_EQ(line["exit_code"], 1);
    EXPECT_EQ(line["message"], end["message"]);
    // The run the parent ended is the one its process told of.
    EXPECT_EQ(line["run_id"], end["run_id"]);
    EXPECT_FALSE(end["run_id"].get<std::string>().empty());
    EXPECT_EQ(line["station"].get<std::string>().empty(), false);
    EXPECT_EQ(line["hardware"], "2.105.3");
    EXPECT_EQ(line["software"], "1.2.0.3");
    EXPECT_EQ(line["sha256"], Sha256Hex(FFile.data(), FFile.size()));
    EXPECT_EQ(line["pages"], 24);
    EXPECT_EQ(line["page_size"], 72);
    EXPECT_LE(line["start"].get<std::string>(), line["end"].get<std::string>());
}

// The time limits reach every port's process as they were given: what the parent takes, each child takes.
TEST_F(ProductionLineTest, TimeLimitsReachEveryPortAsGiven)
{
    const std::string a = (FDir.Path() / "no-port-a").string();
    const std::string b = (FDir.Path() / "no-port-b").string();
    const struct {
        const char* OpenTimeout;
        const char* Timeout;
    } cases[] = {{"0.0004", "0.0004"}, {"4E-4", "0x1p-12"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Timeout);
        TUpk flash({"flash", "--yes", "--open-timeout", c.OpenTimeout, "--timeout", c.Timeout, "--ports", a + "," + b,
                    "image.upk"},
                   FDir.Path(), "flash");
        EXPECT_EQ(flash.Wait(), 3) << flash.Output() << flash.Err();
        EXPECT_THAT(flash.Err(), Not(HasSubstr("Usage:")));
        for (const std::string& port : {a, b})
            EXPECT_TRUE(std::regex_search(flash.Output(), std::regex(port + R"(\s+port-error\s+)"))) << flash.Output();
    }
}

bool IsTableHeader(const std::string& line)
{
    return line.rfind("Port ", 0) == 0 && line.find(" State ") != std::string::npos;
}

long TableHeaders(const std::vector<std::string>& lines)
{
    return std::count_if(lines.begin(), lines.end(), IsTableHeader);
}

// More ports than the terminal has rows, with port names longer than its lines: the table shows
// what fits and counts the rest, and fits again when the terminal shrinks. No redraw pushes a copy
// of it into the scroll-back, no line wraps.
TEST_F(ProductionLineTest, TableFitsTheTerminal)
{
    auto first = Simulator("first", {"--write-ms", "100"});
    auto second = Simulator("second", {"--write-ms", "100"});
    std::vector<std::string> args{UPK_BIN, "flash", "--yes", "--open-timeout", "5",
                                  "--port", FPorts["first"], "--port", FPorts["second"]};
    for (int i = 1; i <= 6; ++i)
        args.insert(args.end(), {"--port", (FDir.Path() / ("a-port-that-is-not-there-" + std::to_string(i))).string()});
    args.push_back((FDir.Path() / "image.upk").string());
    TTerminalProgram run(args, {.Rows = 7, .Columns = 80});
    ASSERT_TRUE(run.WaitForOutput("updating")) << run.Output();
    const std::size_t resizedAt = run.Output().size();
    run.Resize(5, 80);
    EXPECT_EQ(run.Wait(), 3) << run.Output();
    first->Wait();
    second->Wait();

    // The summary at the end is plain text that scrolls as text does: the table is what came before.
    const std::string& out = run.Output();
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(out, summary, std::regex(R"(\nPort +Result)"))) << out;
    const std::size_t tableEnd = static_cast<std::size_t>(summary.position(0));
    ASSERT_LT(resizedAt, tableEnd);

    TScreen screen(7, 80);
    screen.Feed(out.substr(0, resizedAt));
    EXPECT_EQ(TableHeaders(screen.ScrolledOff), 0) << "at 7 rows:\n" << screen.Text();
    const std::size_t before = screen.ScrolledOff.size();
    screen.ShrinkTo(5);
    screen.Feed(out.substr(resizedAt, tableEnd - resizedAt));
    // At most the drawing that was under way when the terminal shrank.
    const std::vector<std::string> scrolledLater(screen.ScrolledOff.begin() + static_cast<long>(before),
                                                 screen.ScrolledOff.end());
    EXPECT_LE(TableHeaders(scrolledLater), 1) << "at 5 rows:\n" << screen.Text();
    EXPECT_EQ(screen.Wraps, 0);
    // The last table: its header, two ports, the count of the other six, the cursor's row.
    const std::string last = screen.Text();
    EXPECT_EQ(TableHeaders(screen.Lines()), 1) << last;
    EXPECT_TRUE(std::regex_search(last, std::regex(R"(\n6 more ports: \d+ \w+)"))) << last;
    // Every port is in the summary.
    for (const char* name : {"first", "second"})
        EXPECT_TRUE(std::regex_search(out, std::regex(FPorts[name] + R"(\s+done\s+24/24)"))) << out;
}

// On a terminal of 80 columns every port's row keeps its state and its whole result, however long
// the result: the columns that matter less give way to them.
TEST_F(ProductionLineTest, TableShowsEachStateAndResultOnEightyColumns)
{
    auto good = Simulator("good", {"--baud", "0"});
    auto defective = Simulator("defective", {"--baud", "0", "--defective-at", "5"});
    auto newer = Simulator("newer", {"--baud", "0", "--hw", "2.105.9"});
    TTerminalProgram run({UPK_BIN, "flash", "--yes", "--ports",
                          FPorts["good"] + "," + FPorts["defective"] + "," + FPorts["newer"],
                          (FDir.Path() / "image.upk").string()},
                         {.Rows = 24, .Columns = 80});
    EXPECT_EQ(run.Wait(), 1) << run.Output();
    for (TUpk* sim : {good.get(), defective.get(), newer.get()})
        sim->Wait();

    const std::string& out = run.Output();
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(out, summary, std::regex(R"(\nPort +Result)"))) << out;
    TScreen screen(24, 80);
    screen.Feed(out.substr(0, static_cast<std::size_t>(summary.position(0))));
    EXPECT_EQ(screen.Wraps, 0);
    const std::string table = screen.Text();
    struct TRow {
        const char* Name;
        const char* State;
        const char* Result;
    };
    for (const TRow& row : {TRow{"good", "done", "done"}, TRow{"defective", "failed", "defective"},
                            TRow{"newer", "failed", "hw-incompatible"}})
        EXPECT_TRUE(std::regex_search(
            table, std::regex("(^|\n)" + FPorts[row.Name] + " +" + row.State + " .* " + row.Result + "\n")))
            << row.Name << ":\n" << table;
}

// A port name with escape sequences in it acts on no terminal: it is shown escaped in its plain
// lines, in the reasons that quote it and in the summary, off a terminal as on one.
TEST_F(ProductionLineTest, PortNamesAreShownEscaped)
{
    const std::string hostile = (FDir.Path() / "tty\x1b[2J\x1b]0;owned\x07").string();
    const std::string shown = "tty\\x1B[2J\\x1B]0;owned\\x07";
    auto good = Simulator("good", {"--baud", "0", "--runs", "2"});
    const std::vector<std::string> args{"flash", "--yes", "--open-timeout", "1", "--port", FPorts["good"],
                                        "--port", hostile, (FDir.Path() / "image.upk").string()};

    TUpk plain(args, FDir.Path(), "flash");
    EXPECT_EQ(plain.Wait(), 3) << plain.Output() << plain.Err();
    EXPECT_EQ(plain.Output().find('\x1b'), std::string::npos) << plain.Output();
    EXPECT_THAT(plain.Output(), HasSubstr(shown + ": port-error: "));
    EXPECT_THAT(plain.Output(), HasSubstr(shown + ": No such file or directory"));  // the reason quotes the name
    EXPECT_TRUE(std::regex_search(plain.Output(), std::regex(R"(\n\S*tty\\x1B\[2J\S* +port-error)"))) << plain.Output();

    std::vector<std::string> onTerminal{UPK_BIN};
    onTerminal.insert(onTerminal.end(), args.begin(), args.end());
    const TTerminalRun run = RunOnTerminal(onTerminal);
    EXPECT_EQ(run.ExitCode, 3) << run.Output;
    EXPECT_EQ(WithoutKnownSequences(run.Output).find('\x1b'), std::string::npos) << run.Output;
    EXPECT_THAT(run.Output, HasSubstr(shown));
    good->Wait();
}

}  // namespace

namespace {

using ::testing::Not;

// Whether a process other than `except` has `path` open.
bool OpenElsewhere(const std::string& path, pid_t except)
{
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string name = process->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(except))
            continue;
        // Processes come and go meanwhile, and others' descriptors are not ours to see.
        std::error_code gone;
        for (fs::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end; fd.increment(gone)) {
            std::error_code ignored;
            if (fs::read_symlink(fd->path(), ignored) == path)
                return true;
        }
    }
    return false;
}

// Waits until a process other than the simulator `except` has opened its pty `path`.
bool WaitUntilOpenElsewhere(const std::string& path, pid_t except)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!OpenElsewhere(path, except)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// `link` leads to `target` from now on, for whoever opens it next.
void PointLink(const fs::path& link, const std::string& target)
{
    const fs::path next = link.string() + ".next";
    fs::create_symlink(target, next);
    fs::rename(next, link);
}

// A port for --repeat: a link to a simulator that serves `runs` instruments and, once the last of
// those runs has opened it, to one that never answers, so that the next run waits with the port open.
class TRepeatPort {
public:
    TRepeatPort(const fs::path& dir, const std::string& name, const std::string& runs)
        : Link((dir / name).string()), FServing(Start(dir, name, {"--runs", runs}, FServingPty)),
          FSilent(Start(dir, name + "-silent", {"--silent"}, FSilentPty))
    {
        PointLink(Link, FServingPty);
    }

    // The updater has opened the serving simulator for the last run it serves.
    void LastRunOpened()
    {
        ASSERT_TRUE(WaitUntilOpenElsewhere(FServingPty, FServing->Pid()));
        PointLink(Link, FSilentPty);
    }
    // The next run waits on the silent one.
    void Waiting() { ASSERT_TRUE(WaitUntilOpenElsewhere(FSilentPty, FSilent->Pid())); }

    void End()
    {
        for (TUpk* sim : {FServing.get(), FSilent.get()}) {
            kill(sim->Pid(), SIGTERM);
            sim->Wait();
        }
    }

    const std::string Link;

private:
    static std::unique_ptr<TUpk> Start(const fs::path& dir, const std::string& name, std::vector<std::string> extra,
                                       std::string& pty)
    {
        std::vector<std::string> args{"simulate", "--pty", "--start-on-open", "--expect", "image.upk"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<TUpk>(args, dir, name);
        pty = sim->FirstLine();
        EXPECT_FALSE(pty.empty()) << sim->Err();
        return sim;
    }

    std::string FServingPty;
    std::string FSilentPty;
    std::unique_ptr<TUpk> FServing;
    std::unique_ptr<TUpk> FSilent;
};

std::string LastLine(const std::string& text)
{
    std::string last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            last = line;
    return last;
}

// Ctrl-C while --repeat waits for the third instrument, the port open: two instruments were
// updated and nothing failed, and the exit code, the record, the end events and the totals say so.
// Nothing says the programming must be repeated.
TEST_F(ProductionLineTest, RepeatInterruptedWhileWaitingCountsWhatWasDone)
{
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "human lines");
        fs::remove(FDir.Path() / "record.jsonl");
        TRepeatPort port(FDir.Path(), json ? "json" : "human", "2");
        std::vector<std::string> args{"flash", "--yes", "--repeat", "--record", "record.jsonl", "--port", port.Link};
        if (json)
            args.push_back("--json");
        args.push_back("image.upk");
        TUpk flash(args, FDir.Path(), "flash");
        ASSERT_TRUE(flash.WaitForOutput("Connect the next instrument")) << flash.Output();
        port.LastRunOpened();
        port.Waiting();
        kill(flash.Pid(), SIGINT);
        EXPECT_EQ(flash.Wait(30s), 0) << flash.Output() << flash.Err();
        port.End();

        const std::string out = flash.Output();
        EXPECT_THAT(out, Not(HasSubstr("repeat programming")));
        if (json) {
            const std::vector<TJson> events = JsonLines(out);
            std::vector<TJson> ends;
            for (const TJson& event : events)
                if (event["event"] == "end")
                    ends.push_back(event);
            EXPECT_EQ(ends.size(), 2u) << out;
            for (const TJson& end : ends)
                EXPECT_EQ(end["exit_code"], 0) << end.dump();
            const TJson last = events.empty() ? TJson::object() : events.back();
            EXPECT_EQ(last.value("event", ""), "totals") << out;
            EXPECT_EQ(last.value("done", -1), 2);
            EXPECT_EQ(last.value("failed", -1), 0);
        } else {
            EXPECT_EQ(LastLine(out), "Instruments updated: 2 done, 0 failed.") << out;
            EXPECT_EQ(flash.Err(), "");
        }
        const std::vector<TJson> record = Record();
        EXPECT_EQ(record.size(), 2u) << ReadText(FDir.Path() / "record.jsonl");
        for (const TJson& line : record) {
            EXPECT_EQ(line["outcome"], "done");
            EXPECT_EQ(line["exit_code"], 0);
        }
    }
}

// The same with several ports: each port's process ends its wait without a failure, and the
// parent's totals and exit code agree.
TEST_F(ProductionLineTest, SeveralPortsRepeatInterruptedWhileWaiting)
{
    TRepeatPort first(FDir.Path(), "first", "1");
    TRepeatPort second(FDir.Path(), "second", "1");
    TUpk flash({"flash", "--yes", "--repeat", "--record", "record.jsonl", "--ports", first.Link + "," + second.Link,
                "image.upk"},
               FDir.Path(), "flash");
    for (TRepeatPort* port : {&first, &second})
        port->LastRunOpened();
    for (TRepeatPort* port : {&first, &second})
        port->Waiting();
    kill(flash.Pid(), SIGINT);
    EXPECT_EQ(flash.Wait(30s), 0) << flash.Output() << flash.Err();
    first.End();
    second.End();
    EXPECT_EQ(LastLine(flash.Output()), "Instruments updated: 2 done, 0 failed.") << flash.Output();
    const std::vector<TJson> record = Record();
    ASSERT_EQ(record.size(), 2u) << ReadText(FDir.Path() / "record.jsonl");
    for (const TJson& line : record)
        EXPECT_EQ(line["outcome"], "done");
}

}  // namespace

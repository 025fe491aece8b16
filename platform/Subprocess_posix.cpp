#include "platform/Subprocess.h"

#include "platform/Error.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct TSubprocess::TImpl {
    pid_t Pid = -1;
    int Out = -1;         // read end of the child's standard output
    std::mutex Lock;      // guards Pid/Reaped/ExitCode against Interrupt racing Wait
    bool Reaped = false;
    int ExitCode = -1;
    int Signal = 0;       // the signal that ended it, if one did
};

namespace {

// Frees a spawn object however the start ends.
template <class T, int (*Destroy)(T*)>
struct TSpawnObject {
    T Value;
    bool Live = false;
    ~TSpawnObject()
    {
        if (Live)
            Destroy(&Value);
    }
};

}  // namespace

TSubprocess::TSubprocess(const std::string& program, const std::vector<std::string>& arguments)
    : FImpl(std::make_unique<TImpl>())
{
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw SysError(program, errno);

    TSpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> actions;
    TSpawnObject<posix_spawnattr_t, posix_spawnattr_destroy> attributes;
    int error = posix_spawn_file_actions_init(&actions.Value);
    actions.Live = error == 0;
    if (error == 0)
        error = posix_spawn_file_actions_addopen(&actions.Value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions.Value, pipeEnds[1], STDOUT_FILENO);
    if (error == 0)
        error = posix_spawnattr_init(&attributes.Value);
    attributes.Live = actions.Live && error == 0;
    // Its own process group; the signals this process catches or ignores start at their defaults there.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    // It starts with the stop signals held back: a stop that comes before it can take one (a port
    // that bounced) waits until it has its handler in place, instead of killing it half-started.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    if (error == 0)
        error = posix_spawnattr_setpgroup(&attributes.Value, 0);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&attributes.Value, &defaults);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&attributes.Value, &held);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes.Value,
                                         POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> all;
    all.reserve(arguments.size() + 1);
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    if (error == 0)
        error = posix_spawn(&FImpl->Pid, program.c_str(), &actions.Value, &attributes.Value, argv.data(), environ);
    ::close(pipeEnds[1]);
    if (error != 0) {
        ::close(pipeEnds[0]);
        throw SysError(program, error);
    }
    FImpl->Out = pipeEnds[0];
}

TSubprocess::~TSubprocess()
{
    if (FImpl->Out >= 0)
        ::close(FImpl->Out);
    Wait();
}

bool TSubprocess::ReadSome(std::string& into)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(FImpl->Out, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || errno != EINTR)
            return false;
    }
}

void TSubprocess::Interrupt()
{
    std::lock_guard<std::mutex> lock(FImpl->Lock);
    if (!FImpl->Reaped && FImpl->Pid > 0)
        ::kill(FImpl->Pid, SIGINT);
}

int TSubprocess::Wait()
{
    {
        std::lock_guard<std::mutex> lock(FImpl->Lock);
        if (FImpl->Reaped || FImpl->Pid <= 0)
            return FImpl->ExitCode;
    }
    // Waits for the end without reaping, so the pid cannot be reused while Interrupt may still signal it.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(FImpl->Pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(FImpl->Lock);
    if (FImpl->Reaped)
        return FImpl->ExitCode;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(FImpl->Pid, &status, 0);
    while (done < 0 && errno == EINTR);
    FImpl->Reaped = true;
    if (done < 0)
        FImpl->ExitCode = -1;
    else if (WIFEXITED(status))
        FImpl->ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        FImpl->Signal = WTERMSIG(status);
        FImpl->ExitCode = 128 + FImpl->Signal;
    }
    return FImpl->ExitCode;
}

unsigned long TSubprocess::ProcessId() const
{
    return static_cast<unsigned long>(FImpl->Pid);
}

std::string TSubprocess::EndText()
{
    const int code = Wait();
    std::lock_guard<std::mutex> lock(FImpl->Lock);
    if (FImpl->Signal != 0)
        return "killed by signal " + std::to_string(FImpl->Signal);
    return code < 0 ? "exit status unknown" : "exit code " + std::to_string(code);
}

#pragma once

#include "support/Files.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A free TCP port of 127.0.0.1 now: bound to port 0, asked, and let go.
inline int FreeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int error = errno;
    ::close(fd);
    if (!bound)
        throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(error));
    return ntohs(address.sin_port);
}

// A PostgreSQL cluster of the tests' own: made by initdb in a temporary folder, its server on a
// free port of 127.0.0.1, run as the postgres user when the tests run as root (the server refuses
// root). Its default collation is ICU's English and its time zone is not UTC, so that what depends
// on either shows. The superuser has this user's name and comes in without a password; the role
// upk_password needs one (scram-sha-256) from 127.0.0.1.
//
// A keeper process waits for the end of a pipe that only this process holds: when the test program
// ends, however it ends, the keeper stops the server and removes the folder. Raises
// std::runtime_error with the reason when the cluster cannot be made.
class TPostgresCluster {
public:
    TPostgresCluster() : FDir("upk-postgres")
    {
        const std::string bin = ServerPrograms();
        FInitdb = bin + "/initdb";
        FPgCtl = bin + "/pg_ctl";
        FData = FDir / "data";
        passwd* self = ::getpwuid(::geteuid());
        if (!self)
            throw std::runtime_error("no user name for uid " + std::to_string(::geteuid()));
        FSuperuser = self->pw_name;
        if (::geteuid() == 0) {
            passwd* postgres = ::getpwnam("postgres");
            if (!postgres)
                throw std::runtime_error("the tests run as root and there is no postgres user to run the server as");
            for (const char* runuser : {"/usr/sbin/runuser", "/sbin/runuser"})
                if (::access(runuser, X_OK) == 0)
                    FAsServer = {runuser, "-u", "postgres", "--"};
            if (FAsServer.empty())
                throw std::runtime_error(
                    "the tests run as root and there is no runuser to start the server as postgres");
            if (::chown(FDir.Path().c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
                throw std::runtime_error(FDir.Path().string() + ": " + std::strerror(errno));
        }
        StartKeeper();
        FPort = FreeLocalPort();
        Run({FInitdb, "-D", FData, "-U", FSuperuser, "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8",
             "--locale-provider=icu", "--icu-locale=en"});
        std::ofstream(FData / "postgresql.conf", std::ios::app)
            << "listen_addresses = '127.0.0.1'\nport = " << FPort << "\nunix_socket_directories = '"
            << FDir.Path().string() << "'\nfsync = off\ntimezone = 'Asia/Kolkata'\n";
        std::ofstream(FData / "pg_hba.conf", std::ios::trunc)
            << "local all all trust\nhost all upk_password 127.0.0.1/32 scram-sha-256\n"
               "host all all 127.0.0.1/32 trust\n";
        Start();
    }

    ~TPostgresCluster()
    {
        try {
            Stop();
        } catch (const std::exception&) {
            // The keeper stops it.
        }
        ::close(FKeeperPipe);
        int status = 0;
        ::waitpid(FKeeper, &status, 0);
    }

    TPostgresCluster(const TPostgresCluster&) = delete;
    TPostgresCluster& operator=(const TPostgresCluster&) = delete;

    int Port() const { return FPort; }
    std::string Uri(const std::string& database) const
    {
        return "postgresql://127.0.0.1:" + std::to_string(FPort) + "/" + database;
    }

    void Start()
    {
        if (FRunning)
            return;
        Run({FPgCtl, "-D", FData, "-l", FDir / "server.log", "-w", "-t", "60", "start"});
        FRunning = true;
    }

    void Stop()
    {
        if (!FRunning)
            return;
        Run({FPgCtl, "-D", FData, "-m", "fast", "-w", "-t", "60", "stop"});
        FRunning = false;
    }

    // A database of its own for a test: "t1", "t2", ...
    std::string NewDatabase()
    {
        const std::string name = "t" + std::to_string(++FDatabases);
        Sql("postgres", "CREATE DATABASE " + name);
        return name;
    }

    // Runs `sql` as the superuser; the first value of its last result ("" when it has none).
    std::string Sql(const std::string& database, const std::string& sql) const
    {
        PGconn* connection = PQconnectdb((Uri(database) + "?connect_timeout=10").c_str());
        std::string value;
        std::string error;
        if (PQstatus(connection) != CONNECTION_OK) {
            error = PQerrorMessage(connection);
        } else {
            PGresult* result = PQexec(connection, sql.c_str());
            const ExecStatusType status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
                error = PQresultErrorMessage(result);
            else if (PQntuples(result) > 0 && PQnfields(result) > 0)
                value = PQgetvalue(result, 0, 0);
            PQclear(result);
        }
        PQfinish(connection);
        if (!error.empty())
            throw std::runtime_error(database + ": " + sql + ": " + error);
        return value;
    }

private:
    // Where the server's programs are: $UPK_POSTGRES_BIN, else the newest /usr/lib/postgresql/N/bin.
    static std::string ServerPrograms()
    {
        if (const char* given = std::getenv("UPK_POSTGRES_BIN"); given && *given) {
            if (::access((std::string(given) + "/initdb").c_str(), X_OK) != 0 ||
                ::access((std::string(given) + "/pg_ctl").c_str(), X_OK) != 0)
                throw std::runtime_error(std::string("UPK_POSTGRES_BIN=") + given + " holds no initdb and pg_ctl");
            return given;
        }
        std::string best;
        int bestVersion = -1;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
            const std::string name = entry.path().filename().string();
            const int version = std::atoi(name.c_str());
            if (version > bestVersion && ::access((entry.path() / "bin" / "initdb").c_str(), X_OK) == 0 &&
                ::access((entry.path() / "bin" / "pg_ctl").c_str(), X_OK) == 0) {
                bestVersion = version;
                best = (entry.path() / "bin").string();
            }
        }
        if (best.empty())
            throw std::runtime_error(
                "PostgreSQL's server programs (initdb, pg_ctl) are not installed: no /usr/lib/postgresql/N/bin holds "
                "them and UPK_POSTGRES_BIN is not set; install the postgresql package (scripts/deps.sh does)");
        return best;
    }

    static std::vector<char*> Argv(std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return argv;
    }

    // Runs one of the server's programs as the server's user, its output into the folder's log.
    void Run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), FAsServer.begin(), FAsServer.end());
        std::vector<char*> argv = Argv(args);
        const std::string log = (FDir / "commands.log");
        const pid_t child = ::fork();
        if (child < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (child == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string tail = ReadText(log);
            if (tail.size() > 2000)
                tail = tail.substr(tail.size() - 2000);
            throw std::runtime_error(args[FAsServer.size()] + " failed (status " + std::to_string(status) +
                                     "):\n" + tail);
        }
    }

    void StartKeeper()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        // Made before the fork: the keeper only reads, forks, execs and waits.
        std::vector<std::string> stop = FAsServer;
        stop.insert(stop.end(), {FPgCtl, "-D", FData, "-m", "immediate", "stop"});
        std::vector<std::string> remove = {"/bin/rm", "-rf", FDir.Path().string()};
        std::vector<char*> stopArgv = Argv(stop);
        std::vector<char*> removeArgv = Argv(remove);
        FKeeper = ::fork();
        if (FKeeper < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (FKeeper == 0) {
            if (::dup2(fds[0], 0) < 0)
                ::_exit(126);
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0) {
                ::dup2(devNull, 1);
                ::dup2(devNull, 2);
            }
            ::close_range(3, ~0u, 0);
            for (char byte;;) {
                const ssize_t n = ::read(0, &byte, 1);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            const pid_t stopper = ::fork();
            if (stopper == 0) {
                ::execv(stopArgv[0], stopArgv.data());
                ::_exit(127);
            }
            int status = 0;
            if (stopper > 0)
                ::waitpid(stopper, &status, 0);
            ::execv(removeArgv[0], removeArgv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        FKeeperPipe = fds[1];
    }

    TTempDir FDir;
    std::filesystem::path FData;
    std::string FInitdb;
    std::string FPgCtl;
    std::string FSuperuser;
    std::vector<std::string> FAsServer;  // the command that runs the rest as postgres; none when not root
    int FPort = 0;
    int FKeeperPipe = -1;
    pid_t FKeeper = -1;
    bool FRunning = false;
    int FDatabases = 0;
};

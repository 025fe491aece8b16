#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "platform/WholeFileSystem.h"
#include "platform/WideText.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// Owns one file handle; Close() reports the error that a plain destructor must drop.
class TFileHandle {
public:
    explicit TFileHandle(HANDLE handle) : FHandle(handle) {}
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle()
    {
        if (Valid())
            CloseHandle(FHandle);
    }

    HANDLE Get() const { return FHandle; }
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }

    HANDLE Release()
    {
        const HANDLE handle = FHandle;
        FHandle = INVALID_HANDLE_VALUE;
        return handle;
    }

    // 0 or the error of CloseHandle; the handle is gone either way.
    DWORD Close()
    {
        const HANDLE handle = FHandle;
        FHandle = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) ? 0 : GetLastError();
    }

private:
    HANDLE FHandle;
};

EError SystemError(const std::string& object, DWORD error)
{
    return SysError(object, static_cast<int>(error));
}

// Others may read and even replace or delete the file while it is read, as on POSIX.
HANDLE OpenForReading(const std::string& path)
{
    return CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

EError NotRegular(const std::string& path)
{
    return EError(path + ": not a regular file");
}

// Pipes are refused wherever a file is named: they could block or run without end.
void RequireKind(HANDLE file, const std::string& path, TFileKind kind)
{
    const DWORD type = GetFileType(file);
    if (kind != TFileKind::Any && type != FILE_TYPE_DISK && !(kind == TFileKind::RegularOrDevice && type == FILE_TYPE_CHAR))
        throw NotRegular(path);
}

// Appends up to `count` bytes of the file to `out`, fewer only at the end of the file.
std::size_t ReadFrom(HANDLE file, const std::string& path, TBytes& out, std::size_t count)
{
    std::uint8_t chunk[65536];
    std::size_t done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!ReadFile(file, chunk, static_cast<DWORD>(std::min(sizeof chunk, count - done)), &n, nullptr))
            throw SystemError(path, GetLastError());
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
        done += n;
    }
    return done;
}

// Writes all of `bytes`; 0 or the system's error.
DWORD WriteAll(HANDLE file, const TBytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &n, nullptr))
            return GetLastError();
        if (n == 0)
            return ERROR_DISK_FULL;
        done += n;
    }
    return 0;
}

// A name beside `path` that no one else uses: the same folder, so the replacement stays atomic.
// The path made absolute: wine's ReplaceFileW fails a bare file name with
// ERROR_DIRECTORY, since it looks for the name's folder.
std::wstring FullPath(const std::string& path)
{
    const std::wstring wide = Widen(path);
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return wide;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return wide;
    full.resize(length);
    return full;
}

HANDLE CreateTemporary(const std::string& path, std::string& tempPath)
{
    const std::string base = path + ".part-" + std::to_string(GetCurrentProcessId());
    for (int attempt = 0;; ++attempt) {
        tempPath = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        const HANDLE file = CreateFileW(Widen(tempPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS || attempt == 100)
            return file;
    }
}

}  // namespace

TFileReader::TFileReader(const std::string& path, TFileKind kind) : FPath(path), FFile(0)
{
    TFileHandle file(OpenForReading(path));
    if (!file.Valid())
        throw SystemError(path, GetLastError());
    RequireKind(file.Get(), path, kind);
    FFile = reinterpret_cast<std::intptr_t>(file.Release());
}

TFileReader::~TFileReader()
{
    CloseHandle(reinterpret_cast<HANDLE>(FFile));
}

std::size_t TFileReader::ReadInto(TBytes& out, std::size_t count)
{
    return ReadFrom(reinterpret_cast<HANDLE>(FFile), FPath, out, count);
}

void TFileReader::SeekTo(std::uint64_t offset)
{
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(FFile), to, nullptr, FILE_BEGIN))
        throw SystemError(FPath, GetLastError());
}

std::optional<TBytes> ReadWholeFileIfExists(const std::string& path, std::size_t maxBytes)
{
    TFileHandle file(OpenForReading(path));
    if (!file.Valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        // A folder does not open as a file; its own reason says more than "Access is denied.".
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw EError(path + ": not a regular file");
        throw SystemError(path, error);
    }
    // Devices (NUL, COM ports, consoles) and pipes are never read: they could block or run without end.
    if (GetFileType(file.Get()) != FILE_TYPE_DISK)
        throw EError(path + ": not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size))
        throw SystemError(path, GetLastError());
    const auto tooLarge = [&] { return EError(path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
    if (static_cast<std::uintmax_t>(size.QuadPart) > maxBytes)
        throw tooLarge();
    TBytes bytes;
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    // One byte past the limit tells a file that grew since its size was read.
    if (ReadFrom(file.Get(), path, bytes, maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1) > maxBytes)
        throw tooLarge();
    return bytes;
}

namespace {

// The file a rewrite of `path` replaces: a link is followed to its end, so the link stays
// and the file it leads to (perhaps shared) is rewritten. A link that does not lead to a
// file yet is replaced itself, as are names that are no link.
std::string ReplacedFile(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return path;
    TFileHandle file(CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid())
        return path;
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file.Get(), final.data(), static_cast<DWORD>(final.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return path;
        if (n < final.size())
            return Narrow(final.data(), n);
        final.resize(n);
    }
}

}  // namespace

void WriteWholeFile(const std::string& path, const TBytes& bytes)
{
    const std::string replaced = ReplacedFile(path);
    std::string tempPath;
    TFileHandle file(CreateTemporary(replaced, tempPath));
    if (!file.Valid())
        throw SystemError(path, GetLastError());

    DWORD error = WriteAll(file.Get(), bytes);
    if (error == 0 && !FlushFileBuffers(file.Get()))
        error = GetLastError();
    const DWORD closeError = file.Close();
    if (error == 0)
        error = closeError;
    const std::wstring target = FullPath(replaced);
    const std::wstring temp = FullPath(tempPath);
    if (error == 0) {
        // ReplaceFile keeps the replaced file's attributes and security and refuses a
        // read-only one; a file that is not there yet is moved into place instead.
        if (!ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND)
                error = MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                            ? 0
                            : GetLastError();
        }
    }
    if (error != 0) {
        DeleteFileW(temp.c_str());
        throw SystemError(path, error);
    }
}

namespace {

// Every appender locks this byte, far beyond any record's end, around its write and its
// repair: locks on Windows bar others' reads and writes of the bytes they cover.
OVERLAPPED LockedByte()
{
    OVERLAPPED place{};
    place.Offset = 0xFFFFFFFE;
    place.OffsetHigh = 0x7FFFFFFF;
    return place;
}

// A lock cannot be waited for with a time limit, so it is tried again after short pauses;
// a holder keeps it for one write. 0, or the error that stops the append.
DWORD LockForAppending(HANDLE file)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
        OVERLAPPED place = LockedByte();
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place))
            return 0;
        const DWORD error = GetLastError();
        // A file system without locks still takes the append; the repair checks the size itself.
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return error;
        std::this_thread::sleep_for(pause);
    }
}

DWORD WriteAll(HANDLE file, const char* data, std::size_t size, std::size_t& written)
{
    written = 0;
    while (written < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file, data + written, chunk, &n, nullptr))
            return GetLastError();
        if (n == 0)
            return ERROR_DISK_FULL;
        written += n;
    }
    return 0;
}

// 0, or the error that stops the append.
DWORD AppendLocked(HANDLE file, bool readable, const std::string& text)
{
    if (const DWORD error = LockForAppending(file); error != 0)
        return error;
    struct TUnlock {
        HANDLE File;
        ~TUnlock()
        {
            OVERLAPPED place = LockedByte();
            UnlockFileEx(File, 0, 1, 0, &place);
        }
    } unlock{file};

    LARGE_INTEGER before{};
    if (!GetFileSizeEx(file, &before))
        return GetLastError();
    // A line another writer left unfinished is ended first, so this one stays whole.
    std::string line;
    char last = '\n';
    if (readable && before.QuadPart > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(before.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((before.QuadPart - 1) >> 32);
        DWORD n = 0;
        if (!ReadFile(file, &last, 1, &n, &at))
            return GetLastError();
    }
    line.reserve(text.size() + 1);
    if (last != '\n')
        line.push_back('\n');
    line.append(text);

    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END))
        return GetLastError();
    std::size_t written = 0;
    const DWORD error = WriteAll(file, line.data(), line.size(), written);
    LARGE_INTEGER after{};
    // Only this writer's bytes are cut: a file that grew otherwise is left as it is.
    if (error != 0 && written > 0 && GetFileSizeEx(file, &after) &&
        after.QuadPart == end.QuadPart + static_cast<LONGLONG>(written) && end.QuadPart == before.QuadPart &&
        SetFilePointerEx(file, before, nullptr, FILE_BEGIN)) {
        // A cut that fails leaves them; the next line still starts on a line of its own.
        SetEndOfFile(file);
    }
    return error;
}

HANDLE OpenForAppending(const std::string& path, DWORD access)
{
    return CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

void AppendToFile(const std::string& path, const std::string& text)
{
    bool readable = true;
    HANDLE handle = OpenForAppending(path, GENERIC_READ | GENERIC_WRITE);
    // A file this user may only write to still takes lines; it is only not read back.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        readable = false;
        handle = OpenForAppending(path, GENERIC_WRITE);
    }
    TFileHandle file(handle);
    if (!file.Valid())
        throw SystemError(path, GetLastError());
    RequireKind(file.Get(), path, TFileKind::Regular);
    DWORD error = text.empty() ? 0 : AppendLocked(file.Get(), readable, text);
    const DWORD closeError = file.Close();
    if (error == 0)
        error = closeError;
    if (error != 0)
        throw SystemError(path, error);
}

std::uint64_t FreeSpaceAt(const std::string& path)
{
    // The folder that holds the file: the question is asked of a folder.
    std::wstring folder = FullPath(path);
    const std::size_t separator = folder.find_last_of(L"\\/");
    if (separator != std::wstring::npos)
        folder.resize(separator + 1);
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        throw SystemError(path, GetLastError());
    return available.QuadPart;
}

std::intptr_t whole_file::OpenOutput(const std::string& path, TFileKind kind)
{
    TFileHandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        throw SystemError(path, GetLastError());
    RequireKind(file.Get(), path, kind);
    return reinterpret_cast<std::intptr_t>(file.Release());
}

int whole_file::WriteOutput(std::intptr_t file, const char* data, std::size_t size)
{
    std::size_t written = 0;
    return static_cast<int>(WriteAll(reinterpret_cast<HANDLE>(file), data, size, written));
}

void whole_file::CloseOutput(std::intptr_t file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

EError whole_file::DiskFull(const std::string& path)
{
    return SystemError(path, ERROR_DISK_FULL);
}

#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "platform/WideText.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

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

TFileReader::TFileReader(const std::string& path)
    : FPath(path), FFile(reinterpret_cast<std::intptr_t>(OpenForReading(path)))
{
    if (reinterpret_cast<HANDLE>(FFile) == INVALID_HANDLE_VALUE)
        throw SystemError(path, GetLastError());
}

TFileReader::~TFileReader()
{
    CloseHandle(reinterpret_cast<HANDLE>(FFile));
}

std::size_t TFileReader::ReadInto(TBytes& out, std::size_t count)
{
    return ReadFrom(reinterpret_cast<HANDLE>(FFile), FPath, out, count);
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

void WriteWholeFile(const std::string& path, const TBytes& bytes)
{
    std::string tempPath;
    TFileHandle file(CreateTemporary(path, tempPath));
    if (!file.Valid())
        throw SystemError(path, GetLastError());

    DWORD error = WriteAll(file.Get(), bytes);
    if (error == 0 && !FlushFileBuffers(file.Get()))
        error = GetLastError();
    const DWORD closeError = file.Close();
    if (error == 0)
        error = closeError;
    const std::wstring target = FullPath(path);
    const std::wstring temp = FullPath(tempPath);
    if (error == 0) {
        // ReplaceFile keeps the replaced file's attributes and security; a file
        // that is not there yet is moved into place instead.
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

void AppendToFile(const std::string& path, const std::string& text)
{
    // With FILE_APPEND_DATA alone every write goes to the end of the file as it is then.
    TFileHandle file(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        throw SystemError(path, GetLastError());
    DWORD error = 0;
    DWORD n = 0;
    // A second write would let another process's line in between: a short write is an error.
    if (text.size() > MAXDWORD)
        error = ERROR_INVALID_PARAMETER;
    else if (!WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
        error = GetLastError();
    else if (n != text.size())
        error = ERROR_DISK_FULL;
    const DWORD closeError = file.Close();
    if (error == 0)
        error = closeError;
    if (error != 0)
        throw SystemError(path, error);
}

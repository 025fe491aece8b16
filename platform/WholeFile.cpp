#include "platform/WholeFile.h"

#include "platform/WholeFileSystem.h"

#include <cstdint>
#include <streambuf>

TBytes ReadWholeFile(const std::string& path)
{
    TFileReader file(path, TFileKind::Regular);
    TBytes bytes;
    file.ReadInto(bytes, SIZE_MAX);
    return bytes;
}

void RequireRoom(const std::string& path, std::uint64_t needed, std::uint64_t available)
{
    if (available < needed)
        throw whole_file::DiskFull(path);
}

// Collects what is put into the stream and hands it to the file at each flush and when full.
class TOutputFile::TBuffer : public std::streambuf {
public:
    explicit TBuffer(std::intptr_t file) : FFile(file) { setp(FChars, FChars + sizeof FChars); }
    ~TBuffer() override
    {
        sync();
        whole_file::CloseOutput(FFile);
    }
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

protected:
    int_type overflow(int_type c) override
    {
        if (sync() != 0)
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override
    {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        // What could not be written is dropped, so a later line does not carry it along.
        setp(FChars, FChars + sizeof FChars);
        return size == 0 || whole_file::WriteOutput(FFile, FChars, size) == 0 ? 0 : -1;
    }

private:
    std::intptr_t FFile;
    char FChars[4096];
};

TOutputFile::TOutputFile() : std::ostream(nullptr) {}

TOutputFile::~TOutputFile()
{
    rdbuf(nullptr);
}

void TOutputFile::Open(const std::string& path, TFileKind kind)
{
    auto buffer = std::make_unique<TBuffer>(whole_file::OpenOutput(path, kind));
    rdbuf(buffer.get());  // clears the state
    FBuffer = std::move(buffer);
}

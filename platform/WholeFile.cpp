#include "platform/WholeFile.h"

#include <cstdint>

TBytes ReadWholeFile(const std::string& path)
{
    TFileReader file(path);
    TBytes bytes;
    file.ReadInto(bytes, SIZE_MAX);
    return bytes;
}

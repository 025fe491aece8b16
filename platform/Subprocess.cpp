/*
 * Cuts the bytes that ReadSome appends to FPending into lines, keeping the rest for later calls:
 * "a\r\nb" gives "a", then "b" at the end, then false.
 */
#include "platform/Subprocess.h"

bool TSubprocess::ReadLine(std::string& line)
{
    for (;;) {
        const std::size_t end = FPending.find('\n');
        if (end != std::string::npos) {
            // A line written in text mode (on Windows) ends with CR LF.
            const std::size_t length = end > 0 && FPending[end - 1] == '\r' ? end - 1 : end;
            line.assign(FPending, 0, length);
            FPending.erase(0, end + 1);
            return true;
        }
        if (FAtEnd) {
            if (FPending.empty())
                return false;
            line = std::move(FPending);
            // A moved-from string has unspecified contents.
            FPending.clear();
            return true;
        }
        FAtEnd = !ReadSome(FPending);
    }
}

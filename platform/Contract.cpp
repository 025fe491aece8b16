/*
 * Prints the breach as one line, then aborts without unwinding or exit handlers.
 */
#include "platform/Contract.h"

#include <cstdio>
#include <cstdlib>

void ContractBroken(const char* function, const char* contract)
{
    std::fprintf(stderr, "%s: called against its contract (%s)\n", function, contract);
    std::fflush(stderr);
    std::abort();
}

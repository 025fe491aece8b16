#pragma once

// Checks of the threading contracts that the headers state ("main thread only",
// "only from inside the receive callback"). On in debug and sanitizer builds;
// a breach names the entry point and the contract on standard error and aborts,
// since a step run from the wrong thread races with everything else.

[[noreturn]] void ContractBroken(const char* function, const char* contract);

// True in the main thread, and before any thread has been made the main thread.
bool InMainThread();

#ifdef NDEBUG
#define UPK_CONTRACT(condition, contract) ((void)0)
#else
#define UPK_CONTRACT(condition, contract) ((condition) ? (void)0 : ContractBroken(__func__, contract))
#endif

#define UPK_MAIN_THREAD_ONLY() UPK_CONTRACT(InMainThread(), "main thread only")

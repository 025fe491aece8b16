#pragma once

#include "platform/Thread.h"

#include <cstdint>

// The system's side of TThread, used by Thread.cpp only: the running thread's id
// and its scheduling priority.
using TOsThreadId = std::uint64_t;

TOsThreadId CurrentOsThreadId();
// Best effort: a priority the process may not set is ignored. The thread must be
// alive (the caller holds what keeps it from ending).
void ApplyOsThreadPriority(TOsThreadId thread, TThreadPriority priority);

#pragma once

#include <string>

// Windows: the named event through which a parent interrupts a child program of
// this project that shares no console with it (started without one, or under a
// system that gives none). Set, it calls the child's interrupt handler as Ctrl-C
// would. Used by Console_win.cpp and Subprocess_win.cpp only.
std::wstring InterruptEventName(unsigned long processId);

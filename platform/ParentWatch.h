#pragma once

// A child process that must not outlive the process that started it.

// This process's id, to tell a child who its parent is.
unsigned long CurrentProcessId();

// Asks for this process to be stopped, as by a request to terminate, when the process
// `parentId` that started it ends, however it ends. Returns false when that process has
// already ended. POSIX: the request is SIGTERM, which ends the process at once until
// SetInterruptHandler (Console.h) turns it into an interrupt. Windows: the parent's job
// (Subprocess.h) ends its children with it; this only checks that the parent is there.
bool StopWithParent(unsigned long parentId);

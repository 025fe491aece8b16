#pragma once

// Resource ids of software-update.rc, shared with the code that loads them.
#define IDI_PROGRAM 1
#define IDB_DECORATIVE 101

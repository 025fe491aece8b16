#pragma once

// The line every port of the system runs: 38400 baud, 8 data bits, no parity, one
// stop bit, binary, no flow control of any kind, DTR raised, line errors not
// stopping the port. Windows only: included by the Win32 files alone.
#include <windows.h>

inline void SetInstrumentLine(DCB& dcb, DWORD rtsControl)
{
    dcb.BaudRate = 38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = rtsControl;
    // A line error must not stop every later read and write until it is cleared.
    dcb.fAbortOnError = FALSE;
}

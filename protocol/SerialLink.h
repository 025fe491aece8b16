#pragma once

#include "platform/SerialDevice.h"
#include "protocol/Link.h"

#include <memory>

// The real link: a TComConnector, created suspended, whose I/O threads are TIOUnits.
std::unique_ptr<TLinkPort> CreateSerialLink();

// The port's time-outs in the low-latency mode: a read that has not reached its
// count ends 1 ms (about four byte times at 38400 baud) after the line falls
// silent, or 1650 ms after it began, as an 80-byte read does; writes as usual.
TCommTimeouts LowLatencyTimeouts();

#pragma once

#include "platform/SerialDevice.h"
#include "protocol/Link.h"

#include <functional>
#include <memory>
#include <string>

// The real link: a TComConnector, created suspended, whose I/O threads are TIOUnits.
std::unique_ptr<TLinkPort> CreateSerialLink();

// Opens the port at each attempt of the connector, given the name it was asked for; raises
// EError to fail the attempt. Runs in the main thread.
using TPortOpener = std::function<std::unique_ptr<TSerialDevice>(const std::string& name)>;

// The same link, opening its port through `open`: the port a selector names at that moment.
std::unique_ptr<TLinkPort> CreateSerialLinkOpening(TPortOpener open);

// The port's time-outs in the low-latency mode: a read that has not reached its
// count ends 1 ms (about four byte times at 38400 baud) after the line falls
// silent, or 1650 ms after it began, as an 80-byte read does; writes as usual.
TCommTimeouts LowLatencyTimeouts();

#pragma once

#include "protocol/Link.h"

#include <memory>

// The real link: a TComConnector, created suspended, whose I/O threads are TIOUnits.
std::unique_ptr<TLinkPort> CreateSerialLink();

#pragma once

#include <string>

// This computer's name on the network ("bench-3"), as its system knows it; "" when it has none.
std::string HostName();

#pragma once

#include <cstdint>
#include <vector>

// Receive and transmit buffers and frames under construction: appended at the
// end, consumed from the front.
using TBytes = std::vector<std::uint8_t>;

// Compatibility lists and the data words of a page.
using TWords = std::vector<std::uint16_t>;

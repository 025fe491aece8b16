#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The SHA-256 digest of `size` bytes, as 64 lower-case hex digits. Raises EError
// when the system's hash service fails.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

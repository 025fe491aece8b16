#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

// The JSON that records and events are written in, with the two helpers both use.

using TJson = nlohmann::ordered_json;

// UTC, ISO 8601 with milliseconds: "2026-12-16T21:40:01.123Z".
std::string IsoTime(std::chrono::system_clock::time_point time);

// One line of JSON without a line end; text that is not UTF-8 is replaced, never refused.
std::string JsonLine(const TJson& object);

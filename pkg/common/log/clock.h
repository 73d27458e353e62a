#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zembrant::log {

// Time elapsed since the logging module started: fixed by a static
// initializer at process start, before main, and never reset.
std::chrono::nanoseconds ElapsedSinceStart();

// A source of elapsed time for the text handler's counter; tests pin it.
using ElapsedClock = std::function<std::chrono::nanoseconds()>;

// Appends `t` in local time as RFC 3339 with up to nine fraction digits,
// trailing zeros dropped and no point when the fraction is zero; the zone as
// +hh:mm / -hh:mm, or Z when the local offset is zero:
// 2021-03-04T05:06:07.25+01:00.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t);

// `t` in local time as "2021/03/04 05:06:07 " (blank included).
void AppendDateTimePrefix(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace zembrant::log

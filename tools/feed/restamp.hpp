// restamp.hpp -- rewriting the top-level `time_us` of one event's JSON text in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwheel::feed {

// `json` with the value of every top-level "time_us" member replaced by `time_us`; every
// other byte is kept as it is. A text that is not a well-formed JSON object (as far as the
// scan needs to tell) is returned unchanged: the daemon is the judge of bad input.
std::string restamp_time_us(std::string_view json, std::int64_t time_us);

}  // namespace tarnwheel::feed

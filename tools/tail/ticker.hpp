// ticker.hpp -- tarnwheel-tail's clock: standard output flushed, the resume point saved
// and the rate summary written, each at its own interval.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "run.hpp"

namespace tarnwheel::tail {

// Flushes standard output every 100 ms, then saves the resume point (--resume), and writes
// the rate summary every 5 s (unless --quiet). Returns only when standard output has gone
// away (0), or when the resume point cannot be saved (1, said once): following on without
// it would lose the place the user asked to keep.
boost::asio::awaitable<int> ticker(const Run& run);

}  // namespace tarnwheel::tail

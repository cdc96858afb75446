// filter_feed.hpp -- the filter messages tarnwheel-tail sends: the one --collection and
// --did state, and, with --filters, each line of standard input in its place.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "run.hpp"

namespace tarnwheel::tail {

// The filter message that states what --collection and --did ask for:
// {"wantedCollections":[...],"wantedDids":[...]}.
std::string filter_message(const Wanted& wanted);

// --filters: each line of standard input replaces the filter, and a connection that is up
// sends it at once. Never ends on its own (at the end of the input the filter stays), so
// that it only stops with the program. Standard input that cannot be waited on (a regular
// file) is read whole at once: its last line is the filter.
boost::asio::awaitable<int> read_filters(FilterFeed& feed);

}  // namespace tarnwheel::tail

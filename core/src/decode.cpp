// decode.cpp -- placeholder until the event decoder lands.
#include "tarnwheel/ipc.hpp"

namespace tarnwheel {

Result<Event> decode_event(std::string_view) { return Error("decoder not built yet at line 1 column 0"); }

}  // namespace tarnwheel

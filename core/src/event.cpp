// event.cpp -- spellings of the event enumerations.
#include "tarnwheel/event.hpp"

namespace tarnwheel {

std::string_view to_string(EventKind kind) noexcept {
  switch (kind) {
    case EventKind::commit: return "commit";
    case EventKind::identity: return "identity";
    case EventKind::account: return "account";
  }
  return "commit";
}

std::string_view to_string(CommitOperation op) noexcept {
  switch (op) {
    case CommitOperation::create: return "create";
    case CommitOperation::update: return "update";
    case CommitOperation::delete_: return "delete";
  }
  return "create";
}

}  // namespace tarnwheel

// event.cpp -- spellings of the event enumerations, and what an event holds in memory.
#include "tarnwheel/event.hpp"

#include <cstdint>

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

namespace {

// Heap bytes of `s`: none while the text fits the buffer inside the string object.
std::size_t heap_bytes(const std::string& s) noexcept {
  const auto data = reinterpret_cast<std::uintptr_t>(s.data());
  const auto self = reinterpret_cast<std::uintptr_t>(&s);
  if (data >= self && data < self + sizeof s) return 0;
  return s.capacity() + 1;
}
std::size_t heap_bytes(const std::optional<std::string>& s) noexcept { return s ? heap_bytes(*s) : 0; }

}  // namespace

std::size_t Event::memory_bytes() const noexcept {
  std::size_t n = sizeof(Event) + heap_bytes(did);
  if (commit) {
    n += heap_bytes(commit->rev) + heap_bytes(commit->collection) + heap_bytes(commit->rkey) + heap_bytes(commit->cid);
    if (commit->record) n += commit->record->memory_bytes();
  }
  if (account) n += heap_bytes(account->did) + heap_bytes(account->time) + heap_bytes(account->status);
  if (identity) n += heap_bytes(identity->did) + heap_bytes(identity->time) + heap_bytes(identity->handle);
  return n;
}

}  // namespace tarnwheel

// logging.cpp -- placeholder sink: every record, plain text, until the real sink lands.
#include "logging.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>

namespace tarnwheel::log {
namespace {

std::mutex captures_mu;
std::vector<Capture*> captures;
std::atomic<int> capture_count{0};

std::string field_text(const Field::Value& v) {
  if (auto* s = std::get_if<Str>(&v)) return std::string(s->v);
  if (auto* d = std::get_if<Disp>(&v)) return std::string(d->v);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::to_string(std::get<std::uint64_t>(v));
}

}  // namespace

bool enabled(Level, std::string_view) noexcept { return true; }

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (capture_count.load(std::memory_order_acquire) > 0) {
    CapturedRecord r{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), field_text(f.value));
    std::lock_guard lock(captures_mu);
    for (Capture* c : captures) c->add(r);
  }
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += field_text(f.value);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string CapturedRecord::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

Capture::Capture() {
  std::lock_guard lock(captures_mu);
  captures.push_back(this);
  capture_count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(captures_mu);
  captures.erase(std::find(captures.begin(), captures.end(), this));
  capture_count.fetch_sub(1, std::memory_order_release);
}

void Capture::add(CapturedRecord r) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool Capture::wait_for(const std::function<bool(const CapturedRecord&)>& pred,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (std::any_of(records_.begin(), records_.end(), pred)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) { return r.message == message; });
}

}  // namespace tarnwheel::log

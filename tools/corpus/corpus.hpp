// corpus.hpp -- a deterministic generator of realistic events in the translator's JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnwheel::corpus {

class Generator {
 public:
  explicit Generator(std::uint64_t seed = 1);
  ~Generator();
  Generator(Generator&&) noexcept;
  Generator& operator=(Generator&&) noexcept;

  // The next event as one JSON payload (no trailing newline), stamped with `time_us`.
  std::string next(std::int64_t time_us);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarnwheel::corpus

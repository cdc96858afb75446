// temp_dir.hpp -- a scratch folder per test, and whole-file reads.
#pragma once

#include <string>
#include <string_view>

namespace tarnwheel::testing {

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it on destruction.
// Throws std::system_error when the folder cannot be made.
struct TempDir {
  explicit TempDir(std::string_view prefix = "tarnwheel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `name` inside the folder.
  std::string file(std::string_view name) const;
  // Writes `content` to `name` inside the folder (replacing it); returns its path.
  std::string write(std::string_view name, std::string_view content) const;

  std::string path;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace tarnwheel::testing

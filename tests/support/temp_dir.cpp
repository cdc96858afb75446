// temp_dir.cpp -- scratch folders for tests.
#include "temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarnwheel::testing {

// mkdtemp rewrites the XXXXXX in place in tmpl's buffer and creates the folder; `path` is set only
// after that succeeds.
TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path = std::move(tmpl);
}

// The error_code overload reports a failed removal in `ignored` instead of throwing from a
// destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string TempDir::file(std::string_view name) const { return path + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string target = file(name);
  std::ofstream(target, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  return target;
}

// A missing or unreadable file leaves `in` unopened, so nothing is inserted and "" is returned, as
// it is for an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarnwheel::testing

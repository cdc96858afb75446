// resume_file.cpp -- reading, checking and writing the resume file.
#include "resume_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tarnwheel::tail {

std::string resume_file_problem(const std::string& path) {
  struct stat st {};
  // A failed stat is ignored, since a missing `path` is fine on a first run.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  const std::string tmp = path + ".tmp";
  // O_EXCL leaves an existing temporary file untouched. The one made here only proves the
  // directory is writable and is removed at once.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EEXIST) return std::strerror(errno);
    // Left by a run that died while saving: it will be replaced, so it must be writable.
    const int again = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
    if (again < 0) return std::strerror(errno);
    ::close(again);
    return {};
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

std::string read_resume_file(const std::string& path, Follow& follow) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return errno == ENOENT ? std::string() : "cannot read " + path + ": " + std::strerror(errno);
  char text[128];
  // At most 127 bytes are parsed, which is room for the two numbers of a point.
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  auto point = ResumePoint::parse(std::string_view(text, n));
  if (!point) return path + ": " + point.error().message;
  follow.point = std::move(point).value();
  // Recording the text as saved keeps an unchanged point from being rewritten.
  follow.saved = follow.point.text();
  return {};
}

bool save_resume_point(const std::string& path, Follow& follow) {
  const std::string text = follow.point.text();
  // A point that has seen nothing has empty text and writes nothing, and text equal to the last
  // write is skipped.
  if (text.empty() || text == follow.saved) return true;
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The rename happens only after every byte was written and the close succeeded. On failure the
  // temporary file stays and `saved` is unchanged.
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) return false;
  follow.saved = text;
  return true;
}

}  // namespace tarnwheel::tail

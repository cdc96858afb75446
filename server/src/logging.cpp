// logging.cpp -- placeholder sink: every record, plain text, until the real sink lands.
#include "logging.hpp"

#include <cstdio>
#include <string>

namespace tarnwheel::log {

bool enabled(Level, std::string_view) noexcept { return true; }

void write(Level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (auto* s = std::get_if<Str>(&f.value)) line += s->v;
    else if (auto* d = std::get_if<Disp>(&f.value)) line += d->v;
    else if (auto* b = std::get_if<bool>(&f.value)) line += *b ? "true" : "false";
    else if (auto* i = std::get_if<std::int64_t>(&f.value)) line += std::to_string(*i);
    else if (auto* u = std::get_if<std::uint64_t>(&f.value)) line += std::to_string(*u);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace tarnwheel::log

// file_kind.hpp -- what kind of file a path holds, in the one wording every error that
// names it uses ("`ipc_socket_path` ... is a directory", "not a regular file (a FIFO)").
#pragma once

#include <sys/types.h>

#include <string_view>

namespace tarnwheel {

// The kind of file of `mode` (st_mode) with its article: "a regular file", "a directory",
// "a FIFO", "a symbolic link", "a character device", "a block device", "a socket", or
// "a special file" for anything else.
std::string_view file_kind(mode_t mode) noexcept;

}  // namespace tarnwheel

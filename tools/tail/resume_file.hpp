// resume_file.hpp -- --resume FILE: the place in the followed stream, read at the start
// and written as the run goes, so that a later run starts where this one stopped.
#pragma once

#include <string>

#include "run.hpp"

namespace tarnwheel::tail {

// Why the resume point could not be written to `path`, or "" when it can: the point is
// written to "<path>.tmp" and renamed over `path`, so that needs a file that can be made
// beside it and a `path` that is not a directory. Checked once at the start, so that a
// run that could never keep its place ends at once (status 2) instead of running without
// it. Leaves nothing behind.
std::string resume_file_problem(const std::string& path);

// Reads the resume point from `path` into `follow` when the file exists (a missing one
// is a first run). "" on success, else what to say before exiting with status 2.
std::string read_resume_file(const std::string& path, Follow& follow);

// Writes the resume point to `path` by renaming a finished temporary file over it, so that
// a crash leaves the old point or the new one, never half of one. False on failure (errno
// says why).
bool save_resume_point(const std::string& path, Follow& follow);

}  // namespace tarnwheel::tail

// What the tools ask of the file system before the driver meets a file.
#pragma once
#include <cstddef>
#include <string>

namespace tools {

bool path_exists(const std::string& path);  // anything, a dangling link too
// Why this process cannot open path for reading and writing; empty when it can.
std::string write_access_problem(const std::string& path);
// Why the driver could not append a frame trace to path (it follows no link
// and writes only a regular file, made when absent); empty when it can.
std::string trace_file_problem(const std::string& path);

// The whole of a regular file of fewer than limit bytes, read without a read
// that can block and without following a link; "" for anything else.
std::string read_short_file(const std::string& path, size_t limit);

}  // namespace tools

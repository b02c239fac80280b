// What a file that holds no ZIP record is instead, told from its first
// bytes: an answer for the many "damaged archives" that are no archive.
#pragma once

#include <optional>
#include <string>

#include "archive_window.h"

namespace zip_repair::detail {

// A note saying what the file is, where that can be told: empty, nothing
// but zero bytes, an HTML or XML page, a Git LFS pointer, or an archive or
// compressed file of another format. Reads the first bytes, and the whole
// file only when those are all zeros.
std::optional<std::string> file_kind_note(Window& data);

}  // namespace zip_repair::detail

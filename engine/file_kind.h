// What a file that holds no ZIP record is instead, told from its first
// bytes: an answer for the many "damaged archives" that are no archive.
#pragma once

#include "archive_window.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// What the file is, where that can be told: empty, nothing but zero bytes,
// an HTML or XML page, a Git LFS pointer, or an archive or compressed file
// of another format; unknown otherwise. Reads the first bytes, and the whole
// file only when those are all zeros.
FileKind file_kind(Window& data);

}  // namespace zip_repair::detail

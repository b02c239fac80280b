// Sizes a writer wrapped at 4 GiB: a file over 4 GiB written without ZIP64
// records its sizes modulo 2^32, so its data runs on past them, and the next
// header, the directory or the end of the file lies a multiple of 4 GiB
// further. Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <vector>

#include "archive_window.h"
#include "zip_records.h"
#include "zip_scan.h"

namespace zip_repair::detail {

// Gives each entry whose data ends k * 2^32 bytes (k >= 1) short of what
// follows it the sizes that end it there, where decoding confirms them: a
// deflate stream ends exactly there, decoding to its recorded size modulo
// 2^32 (and, with_crc, to its CRC-32); stored data, only with_crc, gives its
// CRC-32. Returns the offsets of the entries widened, ascending. Throws what
// the source throws.
std::vector<std::uint64_t> widen_wrapped_sizes(const ByteSource& source,
                                               std::vector<Entry>& entries,
                                               const RecordSites& sites, bool with_crc);

}  // namespace zip_repair::detail

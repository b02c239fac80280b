// Sizes a writer wrapped at 4 GiB: a file over 4 GiB written without ZIP64
// records its sizes modulo 2^32, so its data runs on past them, and the next
// header, the directory or the end of the file lies a multiple of 4 GiB
// further. Where only the uncompressed size passed 4 GiB, the data ends
// where it should and only decoding it tells. Internal to the engine; the
// tests include it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archive_window.h"
#include "data_check.h"
#include "zip_records.h"
#include "zip_scan.h"

namespace zip_repair::detail {

// Gives each entry whose data ends k * 2^32 bytes (k >= 1) short of what
// follows it the sizes that end it there, where decoding confirms them: a
// deflate stream ends exactly there, decoding to its recorded size modulo
// 2^32 (and, with_crc, to its CRC-32); stored data, only with_crc, gives its
// CRC-32. A deflated entry whose data ends where it should but is larger
// than deflate makes of its recorded uncompressed size is decoded too, and
// gets the uncompressed size its stream gives where that is the recorded one
// plus k * 2^32. Returns the offsets of the entries widened, ascending.
// Throws what the source throws.
std::vector<std::uint64_t> widen_wrapped_sizes(const ByteSource& source,
                                               std::vector<Entry>& entries,
                                               const RecordSites& sites, bool with_crc);

// After the check: each deflated entry whose data is of the wrong size gets
// the uncompressed size its stream decodes to, where the stream ends at its
// compressed size and gives its CRC-32 and its recorded size plus
// k * 2^32; its state becomes intact. decoded, if given, says how far the
// check's decoding went (check_entries): data it shows cannot give 4 GiB
// more is not decoded again. Returns the offsets of the entries widened,
// ascending. Throws what the source throws.
// Whether widen_wrapped_uncompressed may widen the entry, found in state
// with decoded (check_entries'), in a file of file_size bytes.
bool may_widen_uncompressed(const Entry& entry, DataState state,
                            const std::optional<DecodedBefore>& decoded, std::uint64_t file_size);

std::vector<std::uint64_t> widen_wrapped_uncompressed(
    const ByteSource& source, std::vector<Entry>& entries, std::vector<DataState>& states,
    const std::vector<std::optional<DecodedBefore>>* decoded = nullptr);

}  // namespace zip_repair::detail

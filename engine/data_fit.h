// Where an entry's data really ends, and what it decodes to: the evidence
// that decides between a damaged local header's sizes and another witness's.
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>

#include "archive_window.h"
#include "zip_records.h"

namespace zip_repair::detail {

struct DataFit {
    bool ended = false;          // deflate: the stream's last block ended; stored: always
    std::uint64_t consumed = 0;  // bytes of input the data took
    std::uint64_t produced = 0;  // bytes it decoded to
    std::uint32_t crc32 = 0;     // of what it decoded to
};

// Decodes the data of method (0 stored, 8 deflated) that starts at start,
// reading at most limit bytes and producing at most max_output + 1: stored
// data is limit bytes; a deflate stream ends where its last block does, or
// fails. Other methods give an empty fit (ended false). Throws what the
// source throws.
DataFit fit_data(const ByteSource& source, std::uint64_t start, std::uint64_t limit,
                 std::uint16_t method, std::uint64_t max_output);

// Whether the entry's data agrees with its CRC-32 and sizes: it decodes to
// exactly its uncompressed size, a deflate stream ending exactly at its
// compressed size, and, where with_crc (always for stored data, which says
// nothing else), to its CRC-32.
bool data_agrees(const ByteSource& source, const Entry& entry, bool with_crc);

}  // namespace zip_repair::detail

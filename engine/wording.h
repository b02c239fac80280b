// The engine's words: every note and log line a repair gives is made here
// from its findings, so that callers read facts and never sentences.
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <string>

#include "zip_repair.h"

namespace zip_repair::detail {

// The note on what a file without any header is, for every kind but
// unknown; size is the file's.
std::string file_kind_note(FileKind kind, std::uint64_t size);

// What a note says of one salvaged entry (see zip_repair::salvage_share).
std::string salvage_share(bool corrected, std::uint64_t recorded_size,
                          std::uint64_t bytes_recovered);

}  // namespace zip_repair::detail

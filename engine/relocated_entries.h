// Entries whose own local header no reader can rely on (damaged, naming or
// sizing the entry otherwise than the rebuilt directory) are written again
// behind the input: a fresh local header, then their data copied as it is,
// and the directory's record points there. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zip_records.h"

namespace zip_repair::detail {

// Moves the entries of listed at the places in moved (ascending) to follow
// one another from start: each keeps its method and data, gets its sizes
// in the header (flag bit 3 cleared, a ZIP64 field where a size needs one).
// end receives where the last one's data ends; text keeps their new extra
// fields.
void relocate_entries(std::vector<Entry>& listed, const std::vector<std::size_t>& moved,
                      std::uint64_t start, std::uint64_t& end, RecordText& text);

// Writes what relocate_entries laid out: for each place in moved, the fresh
// header to write_bytes, then the data, as entries (where it lies in the
// input) holds it, to copy_bytes(offset, length). Throws ZipRepairError when
// a header does not fit its fields, and what the callbacks throw.
void write_relocated(const std::vector<Entry>& entries, const std::vector<Entry>& listed,
                     const std::vector<std::size_t>& moved,
                     const std::function<void(std::string_view)>& write_bytes,
                     const std::function<void(std::uint64_t, std::uint64_t)>& copy_bytes);

}  // namespace zip_repair::detail

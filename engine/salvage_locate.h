// The damage locator: where in an entry's data the damage lies, from what
// the data and its recorded CRC-32 and size tell, before anything is placed.
//
// Budgets: the zero-run scan reads the data once and keeps at most 256
// runs; a flip search decodes each candidate bit from the block start
// before it, at most 65,536 candidates, every decoding paid from the
// entry's search budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive_window.h"
#include "salvage_search.h"
#include "zip_records.h"

namespace zip_repair::detail {

// Runs of at least 128 zero bytes in [offset, offset + size) of source, in
// order: taken for a bad sector or a hole in a copy, as a coder almost never
// writes one.
std::vector<ByteSpan> zero_runs(const ByteSource& source, std::uint64_t offset, std::uint64_t size);

// The single flipped bit in [lowest, highest) of deflate data whose flip back
// makes the stream decode to the recorded CRC-32 and size, the candidates
// tried from the highest down; each is decoded from the latest of starts at
// or before it. nullopt when none is found within the budget.
std::optional<std::uint64_t> find_deflate_flip(BitInflater& inflater, Budget& budget,
                                               const Entry& entry, std::uint64_t end_bit,
                                               const std::array<BlockStart, 2>& starts,
                                               std::uint64_t lowest, std::uint64_t highest);

}  // namespace zip_repair::detail

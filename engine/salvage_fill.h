// The unknown bytes of a piece decoded after damage: those that copy,
// directly or through copies of copies, from a lost span. Decoding cannot
// tell them; this stage decides what stands in for them. Today that is
// zeros, counted lost. A filler that guesses them from the entry's own
// readable bytes writes its guesses here and counts them guessed, never
// recovered. Planning and writing ask it the same questions in the same
// order, so it must answer them alike.
#pragma once

#include <cstdint>
#include <span>

#include "salvage.h"

namespace zip_repair::detail {

class UnknownBytesFiller {
public:
    // Writes what stands in for out.size() unknown bytes at output_offset
    // of the salvaged bytes into out; says what they count as (lost or
    // guessed).
    ByteKind fill(std::uint64_t output_offset, std::span<char> out);
};

}  // namespace zip_repair::detail

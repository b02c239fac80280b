// The unknown bytes of a piece decoded after damage: those that copy,
// directly or through copies of copies, from a lost span. Decoding cannot
// tell them; this stage decides what stands in for those left unknown:
// zeros, counted lost. Where the piece was placed exactly after the lost
// span, the values lost_span_fill chose for the lost bytes stand in the
// history the piece is decoded against, so their copies take them without
// passing through here. Planning and writing ask it the same questions in
// the same order, so it must answer them alike.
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

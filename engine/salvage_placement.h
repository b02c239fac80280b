// Placement: where the pieces that decode after damage go in the salvaged
// file, and what their bytes may claim. Pure arithmetic over what the search
// found; no data is read.
//
// When the last piece ends the stream it ends at the recorded size: that
// pins its offset, and the bytes missing before it are shared out among the
// gaps in proportion to the compressed bits each lost; where the pieces
// come to more than the recorded size (data written twice), the last still
// ends at it and those before it are cut at its start. Otherwise each gap is
// its lost bits at the pieces' own ratio of output to input. Only the first
// piece (from the data's start) and a tail ending at the recorded size sit
// where they belong; a piece between gaps sits where its gaps are estimated
// to end, its bytes unverified, unless every gap but one has its lost output
// pinned: then the last gap takes what is left and every piece sits where it
// belongs, each decoded against the bytes before it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "salvage.h"

namespace zip_repair::detail {

// One run of the data that decodes, ended before its damage.
struct DecodedPiece {
    std::uint64_t start_bit = 0;
    std::uint64_t header_bit = UINT64_MAX;  // inside the block whose header is here
    std::uint64_t limit_bit = 0;            // where its input stops
    std::uint64_t length = 0;               // bytes it decodes to
    std::uint64_t lost_bits = 0;            // compressed bits skipped before it
    std::uint64_t input_bits = 0;           // compressed bits it decodes
    bool vouched = true;                    // false: decoded where the damage may still lie
    // The output lost before it, where something pins it (the copies of
    // the pieces after it, salvage_alignment.h).
    std::optional<std::uint64_t> lost_output = std::nullopt;
    bool fill_copies = true;  // as in SalvagePiece
};

struct PlacementFacts {
    std::uint64_t recorded_size = 0;
    bool size_known = true;  // false: a streamed entry whose descriptor is missing
    bool last_ends_stream = false;
};

// The pieces with zeros between them, in output order. A recorded size is
// trusted only as far as the lost bits could have held it (deflate gives at
// most 1,032 bytes a byte, RFC 1951 3.2.5's longest match on two-bit codes),
// so a hostile header cannot make salvage write more than a multiple of the
// data.
std::vector<SalvagePiece> place_pieces(const std::vector<DecodedPiece>& decoded,
                                       const PlacementFacts& facts);

// The most output one byte of deflate data can give.
inline constexpr std::uint64_t MAX_DEFLATE_EXPANSION = 1032;

}  // namespace zip_repair::detail

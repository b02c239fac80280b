#include "salvage_placement.h"

#include <algorithm>

namespace zip_repair::detail {

namespace {

std::uint64_t share_of(std::uint64_t total, std::uint64_t part, std::uint64_t whole) {
    return static_cast<std::uint64_t>(static_cast<long double>(total) *
                                      static_cast<long double>(part) /
                                      static_cast<long double>(std::max<std::uint64_t>(whole, 1)));
}

}  // namespace

std::vector<SalvagePiece> place_pieces(const std::vector<DecodedPiece>& decoded,
                                       const PlacementFacts& facts) {
    std::uint64_t total = 0;
    std::uint64_t lost_bits = 0;
    std::uint64_t input_bits = 0;
    for (const DecodedPiece& piece : decoded) {
        total += piece.length;
        lost_bits += piece.lost_bits;
        input_bits += piece.input_bits;
    }
    const bool ends_at_size = facts.last_ends_stream && !decoded.empty() &&
                              decoded.back().start_bit != 0 && facts.size_known;
    const bool end_aligned =
        ends_at_size && facts.recorded_size >= total &&
        facts.recorded_size - total <= MAX_DEFLATE_EXPANSION * (lost_bits / 8 + 1);
    // Data written twice: the pieces come to more than the recorded size.
    // The last still ends at it, and what those before it hold past its
    // start is the same bytes again, or the damage decoded: left out.
    const bool overlapping =
        ends_at_size && facts.recorded_size < total && decoded.back().length <= facts.recorded_size;
    const std::uint64_t gap_total = end_aligned ? facts.recorded_size - total : 0;
    std::size_t gaps = 0;
    for (const DecodedPiece& piece : decoded) {
        gaps += piece.lost_bits > 0 ? 1 : 0;
    }
    std::size_t last_gap = decoded.size();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        last_gap = decoded[i].lost_bits > 0 ? i : last_gap;
    }
    // Every gap but one pinned, and the pinned ones leaving the last its
    // share: each gap exact, and so every piece's offset.
    std::uint64_t pinned_total = 0;
    std::size_t unpinned = 0;
    std::size_t open_gap = last_gap;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i].lost_bits == 0) {
            continue;
        }
        if (decoded[i].lost_output) {
            pinned_total += *decoded[i].lost_output;
        } else {
            ++unpinned;
            open_gap = i;
        }
    }
    const bool all_pinned = end_aligned && gaps > 1 && decoded[0].start_bit == 0 &&
                            unpinned <= 1 && pinned_total <= gap_total &&
                            (unpinned == 1 || pinned_total == gap_total);
    std::vector<SalvagePiece> pieces;
    std::uint64_t output_offset = 0;
    std::uint64_t shared = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const DecodedPiece& piece = decoded[i];
        std::uint64_t gap = 0;
        if (all_pinned) {
            gap = piece.lost_bits == 0 ? 0
                  : i == open_gap      ? gap_total - pinned_total
                                       : piece.lost_output.value_or(0);
        } else if (end_aligned) {
            gap = i == last_gap ? gap_total - shared
                                : share_of(gap_total, piece.lost_bits, lost_bits);
            shared += gap;
        } else if (input_bits > 0) {
            gap = std::min(share_of(total, piece.lost_bits, input_bits),
                           MAX_DEFLATE_EXPANSION * (piece.lost_bits / 8 + 1));
        }
        if (gap > 0) {
            SalvagePiece zeros;
            zeros.kind = SalvagePiece::Kind::zeros;
            zeros.output_offset = output_offset;
            zeros.length = gap;
            zeros.decoded_as = ByteKind::lost;
            pieces.push_back(zeros);
            output_offset += gap;
        }
        SalvagePiece placed;
        placed.kind = SalvagePiece::Kind::inflate;
        placed.output_offset = output_offset;
        placed.length = piece.length;
        placed.input_bit = piece.start_bit;
        placed.header_bit = piece.header_bit;
        placed.input_end_bit = piece.limit_bit;
        placed.fill_copies = piece.fill_copies;
        // Pinned: decoded from the data's start with nothing before it, or
        // ending the stream at the recorded size.
        const bool pinned = (output_offset == 0 && piece.start_bit == 0) ||
                            (end_aligned && i + 1 == decoded.size()) || all_pinned;
        placed.decoded_as = pinned && piece.vouched ? ByteKind::recovered : ByteKind::unverified;
        // The history is known only where everything before the piece sits
        // where it belongs: right after the piece before it, or after the
        // pieces from the start and the one exactly placed gap.
        // (What it copies from bytes counted unverified is counted so
        // too, when it is played back.)
        placed.known_history =
            (i > 0 && piece.lost_bits == 0) ||
            (end_aligned && (gaps == 1 || all_pinned) && piece.lost_bits > 0 &&
             decoded[0].start_bit == 0);
        pieces.push_back(placed);
        output_offset += piece.length;
    }
    if (overlapping) {
        SalvagePiece tail = pieces.back();
        pieces.pop_back();
        tail.output_offset = facts.recorded_size - tail.length;
        tail.decoded_as = decoded.back().vouched ? ByteKind::recovered : ByteKind::unverified;
        bool exact = true;  // every piece before the tail sits where it belongs
        while (!pieces.empty() && pieces.back().output_offset >= tail.output_offset) {
            pieces.pop_back();
        }
        for (SalvagePiece& piece : pieces) {
            piece.length = std::min(piece.length, tail.output_offset - piece.output_offset);
            exact = exact && piece.kind != SalvagePiece::Kind::zeros &&
                    piece.decoded_as == ByteKind::recovered;
        }
        tail.known_history = exact && !pieces.empty();
        const std::uint64_t placed_end =
            pieces.empty() ? 0 : pieces.back().output_offset + pieces.back().length;
        if (placed_end < tail.output_offset) {
            SalvagePiece zeros;
            zeros.kind = SalvagePiece::Kind::zeros;
            zeros.output_offset = placed_end;
            zeros.length = tail.output_offset - zeros.output_offset;
            zeros.decoded_as = ByteKind::lost;
            tail.known_history = false;
            pieces.push_back(zeros);
        }
        pieces.push_back(tail);
    }
    return pieces;
}

}  // namespace zip_repair::detail

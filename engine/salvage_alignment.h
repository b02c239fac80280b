// Alignment: where a piece decoded between two damaged regions belongs.
//
// The tail after the last damage ends at the recorded size, and the piece
// before the first starts at the data's start; the bytes lost in the two
// gaps add up to what the pieces leave of the recorded size, but nothing in
// the bits says how they split. The copies of the pieces after the gaps do:
// a deflate writer's matcher takes every match as long as it goes at its
// distance, so the byte after a match differs from the byte after its
// source. Placed wrongly, the bytes a piece copies from the one before it
// are other bytes, and those pairs come out equal as often as any two bytes
// of the data are; placed rightly, almost never. Each split of the lost
// bytes is tried against every such pair that reaches into the history,
// and taken only where it stands out from all the others by far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_window.h"
#include "zip_records.h"

namespace zip_repair::detail {

// A byte of a piece's output as decoding without its history tells it: a
// value (0 to 255), or -k, the history byte k before the piece's start that
// it copies (1 <= k <= 32 KiB); UNKNOWN_BYTE where neither is known.
using TracedValue = std::int32_t;
inline constexpr TracedValue UNKNOWN_BYTE = INT32_MIN;

// What a piece decoded after lost bytes says of the bytes before it.
struct PieceEvidence {
    // Pairs of bytes the writer's matching made differ (the byte after a
    // match, the byte after its source), at least one of them in the
    // history.
    std::vector<std::pair<TracedValue, TracedValue>> differ;
    // Pairs of neighbouring output bytes, at least one of them in the
    // history (and not two neighbours there): placed rightly, they are
    // the data's own neighbours.
    std::vector<std::pair<TracedValue, TracedValue>> neighbours;
    // The last 32 KiB of its output (all of it where it is shorter), in
    // order.
    std::vector<TracedValue> window;
    std::uint64_t length = 0;  // of its output
};

// Where a piece's decoding starts and ends, as the search found it.
struct PieceBits {
    std::uint64_t start_bit = 0;
    std::uint64_t header_bit = UINT64_MAX;  // inside the block whose header is here
    std::uint64_t limit_bit = 0;            // where its input stops
    std::uint64_t length = 0;               // bytes it decodes to
};

// The evidence of the piece of entry's data (data_size bytes available):
// the pairs from its first few hundred KiB of output, decoded a symbol at a
// time; with want_window, its last 32 KiB traced by decoding it whole
// against histories that tell each copied byte's offset. Reads at most a
// few MiB beyond the window's decodings.
PieceEvidence piece_evidence(const ByteSource& source, const Entry& entry, std::uint64_t data_size,
                             const PieceBits& piece, bool want_window);

// How the bytes lost in two gaps split.
struct LostSplit {
    std::uint64_t before_middle = 0;  // the rest are lost before the tail
    // Every byte of the 32 KiB before the tail is known or lost in a gap:
    // none is a byte of the middle piece that copies lost ones.
    bool tail_history_known = false;
};

// How the lost_total bytes between head (whose last 32 KiB head_window
// holds), middle and tail split, where one split explains the pairs of both
// pieces far better than any other does; none where nothing stands out.
// Pure arithmetic.
std::optional<LostSplit> split_lost_bytes(std::string_view head_window, const PieceEvidence& middle,
                                          const PieceEvidence& tail, std::uint64_t lost_total);

}  // namespace zip_repair::detail

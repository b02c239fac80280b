// Correcting a single flipped bit in deflate data that inflate decoded to
// the end, where only the CRC-32 or the size says it is wrong.
//
// A flip inside a block's symbols changes the symbols for a few codes, then
// Huffman decoding falls back into step by itself: from the first symbol
// start both decodings share, they decode the same symbols. Each bit of the
// blocks searched is retried from the symbol it falls in, decoded only
// until it is back in step with the damaged decoding, and kept only if it
// changes the size by what the recorded size asks (and, where the writer's
// blocks are regular, leaves its block a regular count of symbols).
//
// From the point where the two decodings meet, the corrected output differs
// from the damaged one only through what the shared symbols copy from the 32
// KiB before it, directly or through copies of copies; and the CRC-32 is
// linear. One sweep backward over the damaged decoding's symbols keeps, for
// each byte of the 32 KiB before the sweep's point, the CRC-32 weight of all
// the output after it that copies that byte. A retry's CRC-32 then follows
// from the bytes it changed and the window it leaves, without decoding on:
// the cost of a retry does not grow with the output after it.
//
// Budget: every bit retried takes at most 64 symbols, the sweep reads each
// output byte once, and each retry that passes the size test costs the
// bytes it changed (at most 32 KiB where it changes the size); all of it is
// paid from the caller's budget as it goes, and the search ends where the
// budget does. Memory: a few windows, one block's symbols, output and
// retries (blocks of more than 8 MiB of data or 32 MiB of output are not
// searched), and a 32 KiB window per block searched, 256 blocks at a time:
// the histories of each further 256 blocks cost one more decoding from the
// start, paid from the budget as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive_window.h"
#include "deflate_blocks.h"
#include "salvage_locate.h"
#include "salvage_search.h"
#include "zip_records.h"

namespace zip_repair::detail {

// The damaged decoding a flip is looked for in: every block start it passed
// (the first at bit 0), where its input ends, and what it decoded to.
struct DecodedThrough {
    const std::vector<BlockStart>& starts;
    std::uint64_t end_bit = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The bit whose flip back makes the stream decode to the recorded CRC-32 and
// size, looked for in the blocks at the indexes search (into
// decoded.starts, in any order). blocks, where the writer's rule shows,
// says which symbol counts a block may hold. nullopt when none is found
// within the budget.
std::optional<std::uint64_t> find_flip_decoded_through(const ByteSource& source, const Entry& entry,
                                                       const DecodedThrough& decoded,
                                                       std::vector<std::size_t> search,
                                                       const IrregularBlocks* blocks,
                                                       Budget& budget);

// The bit whose flip back makes a stream that inflate failed on decode to
// the recorded CRC-32 and size, looked for in the block it failed in and
// the block before (where a flip can hide a block's end). Each bit is
// retried from its symbol until it falls back into step with the damaged
// decoding, which then fails where it did: only a retry that may get past
// the failure (it decodes on past it, or ends its block where another block
// follows, or comes back into step with output enough for a match that
// reached before the start) is decoded to the end, from the block start
// before it (last_starts, with their windows; the older counts where
// two_blocks). Budget: 128 symbols for each bit, and each decoding to the
// end its bits and output.
std::optional<std::uint64_t> find_flip_before_failure(BitInflater& inflater,
                                                      const ByteSource& source, const Entry& entry,
                                                      const std::array<BlockStart, 2>& last_starts,
                                                      bool two_blocks, std::uint64_t failed_bit,
                                                      std::uint64_t end_bit, Budget& budget);

}  // namespace zip_repair::detail

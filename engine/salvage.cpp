#include "salvage.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "deflate_blocks.h"
#include "salvage_crc.h"
#include "salvage_fill.h"
#include "salvage_locate.h"
#include "salvage_placement.h"
#include "salvage_playback.h"
#include "salvage_search.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

// Plans a deflated entry: the first decoding, then the damage located and
// the pieces after it found and placed.
class DeflatePlanner {
public:
    DeflatePlanner(const ByteSource& source, const Entry& entry)
        : entry_(entry),
          search_(source, entry, data_available(source, entry),
                  zero_runs(source, entry.data_offset, data_available(source, entry))),
          own_(source, entry.data_offset, data_available(source, entry)),
          ahead_(source, entry.data_offset, data_available(source, entry)) {}

    std::vector<SalvagePiece> plan(DataState state);
    // Set by plan: what planning need not decode again.
    AlreadyDecoded decoded;

private:
    std::uint64_t end_bit() const { return search_.end_bit(); }
    Decoding first_decoding();

    const Entry& entry_;
    ResyncSearch search_;
    DecoderPair own_;
    DecoderPair ahead_;  // the search past the first zero run, run beside the first decoding
};

// The whole stream decoded from its start. The search past the first zero
// run needs nothing from it: it runs beside it, and what it proves is met
// again later.
Decoding DeflatePlanner::first_decoding() {
    std::exception_ptr ahead_failed;
    std::thread ahead;
    if (!search_.zero_runs().empty()) {
        ahead = std::thread([&] {
            try {
                std::uint64_t next_from = 0;
                search_.find_resync(ahead_, search_.zero_runs().front().to * 8, next_from);
            } catch (...) {
                ahead_failed = std::current_exception();
            }
        });
    }
    std::optional<Decoding> first;
    try {
        first = search_.decode(own_, 0, {}, true, false);
    } catch (...) {
        if (ahead.joinable()) {
            ahead.join();
        }
        throw;
    }
    if (ahead.joinable()) {
        ahead.join();
    }
    if (ahead_failed) {
        std::rethrow_exception(ahead_failed);
    }
    return std::move(*first);
}

std::vector<SalvagePiece> DeflatePlanner::plan(DataState state) {
    std::vector<SalvagePiece> pieces;
    const Decoding first = first_decoding();
    const bool damaged_before_end =
        first.end != BitInflater::Event::stream_end && first.end != BitInflater::Event::input_end;
    if (first.end == BitInflater::Event::stream_end ||
        (first.end == BitInflater::Event::input_end && first.limit_bit >= end_bit())) {
        // Decoded to the end: the damage, if inflate ran through it, shows
        // only in the CRC-32 or the size. A flipped bit in a stored block
        // is one flipped output bit.
        SalvagePiece piece;
        piece.kind = SalvagePiece::Kind::inflate;
        piece.input_end_bit = end_bit();
        piece.length = first.output;
        pieces.push_back(piece);
        decoded.head = DecodedHead{first.output, first.crc, first.window};
        return pieces;
    }
    if (damaged_before_end && state != DataState::cut_off && !entry_.descriptor_missing &&
        entry_.uncompressed_size > 0) {
        const std::uint64_t lowest =
            first.blocks > 0 ? first.last_starts[0].bit : first.last_starts[1].bit;
        if (const auto flip =
                find_deflate_flip(own_.main, search_.budget(), entry_, end_bit(), first.last_starts,
                                  lowest, std::min(first.end_bit, end_bit()))) {
            SalvagePiece piece;
            piece.kind = SalvagePiece::Kind::inflate;
            piece.input_end_bit = end_bit();
            piece.length = entry_.uncompressed_size;
            piece.flip_bit = *flip;
            pieces.push_back(piece);
            return pieces;
        }
    }

    // The pieces that decode, each ended before its damage.
    std::vector<DecodedPiece> found;
    std::uint64_t agreed_at = NO_BIT;  // of the last piece, as in Decoding
    std::uint32_t agreed_crc = 0;
    std::uint64_t resume = 0;
    std::uint64_t damage_at = 0;
    std::uint64_t damaged_block = NO_BIT;  // the header of the block a zero run fell in
    const auto take = [&](const Decoding& decoding, std::uint64_t start, std::uint64_t header_bit,
                          std::uint64_t lost_bits) {
        DecodedPiece piece;
        piece.start_bit = start;
        piece.header_bit = header_bit;
        piece.limit_bit = decoding.limit_bit;
        piece.lost_bits = lost_bits;
        damaged_block = NO_BIT;
        if (decoding.end == BitInflater::Event::error) {
            // Inflate notices damage some way after it, mostly at a false
            // block header decoded from garbage: keep what came before the
            // block before the one it failed in.
            piece.length = decoding.last_starts[0].output;
            piece.input_bits = decoding.last_starts[0].bit - start;
            damage_at = decoding.last_starts[0].bit;
            resume = decoding.last_starts[0].bit + 1;
        } else {
            piece.length = decoding.output;
            piece.input_bits = decoding.end_bit - start;
            damage_at = decoding.limit_bit;
            const ByteSpan* run = search_.zero_run_after(decoding.limit_bit);
            resume = run && run->from * 8 == decoding.limit_bit ? run->to * 8 : end_bit();
            if (resume < end_bit()) {
                damaged_block = decoding.last_starts[1].bit;
            }
        }
        if (piece.length > 0) {
            found.push_back(piece);
            agreed_at =
                decoding.end == BitInflater::Event::stream_end ? decoding.agreed_at : NO_BIT;
            agreed_crc = decoding.agreed_crc;
        }
    };
    take(first, 0, NO_BIT, 0);
    if (!found.empty() && found.front().start_bit == 0 && first.end != BitInflater::Event::error) {
        decoded.head = DecodedHead{first.output, first.crc, first.window};
    }
    bool reached_end = false;
    const std::string filler(DEFLATE_WINDOW, '\0');
    while (resume < end_bit()) {
        const std::uint64_t damage_from = damage_at;
        std::optional<Decoding> resync;
        std::uint64_t start = 0;
        std::uint64_t header_bit = NO_BIT;
        if (damaged_block != NO_BIT) {
            // The rest of the damaged block first, with its own tables.
            const std::uint64_t sync = search_.symbol_sync(damaged_block, resume);
            if (sync != NO_BIT) {
                Decoding trial = search_.decode(own_, sync, filler, false, true, damaged_block);
                if (search_.proven(trial)) {
                    resync = std::move(trial);
                    start = sync;
                    header_bit = damaged_block;
                }
            }
        }
        if (!resync) {
            std::uint64_t next_from = resume;
            resync = search_.find_resync(own_, resume, next_from);
            start = next_from - 1;
        }
        if (!resync) {
            break;
        }
        take(*resync, start, header_bit, start - damage_from);
        if (resync->end == BitInflater::Event::stream_end || resync->limit_bit >= end_bit()) {
            reached_end = resync->end == BitInflater::Event::stream_end;
            break;
        }
    }

    // Nothing came back into step, and the damage lies so early that the
    // cut before it kept nothing: what inflate gave before it failed is
    // still more than nothing, and no less than a general reader keeps.
    if (found.empty() && first.end == BitInflater::Event::error && first.output > 0) {
        DecodedPiece prefix;
        prefix.limit_bit = first.limit_bit;
        prefix.length = first.output;
        prefix.input_bits = first.end_bit;
        found.push_back(prefix);
    }

    pieces =
        place_pieces(found, {entry_.uncompressed_size, !entry_.descriptor_missing, reached_end});
    if (reached_end && !found.empty() && found.back().start_bit != 0 && agreed_at != NO_BIT) {
        decoded.tail = HistoryFreeTail{agreed_at, agreed_crc};
    }
    return pieces;
}

}  // namespace

SalvagePlan plan_salvage(const ByteSource& source, const Entry& entry, DataState state) {
    SalvagePlan plan;
    if ((entry.flags & ENCRYPTED_FLAG) != 0 ||
        (entry.method != STORED && entry.method != DEFLATED)) {
        return plan;
    }
    plan.rewritten = true;
    const std::uint64_t size = data_available(source, entry);
    if (entry.method == STORED) {
        SalvagePiece piece;
        piece.kind = SalvagePiece::Kind::copy;
        piece.length = size;
        plan.pieces.push_back(piece);
    }
    SalvagedBytes out(nullptr);
    UnknownBytesFiller filler;
    if (entry.method == DEFLATED) {
        DeflatePlanner planner(source, entry);
        plan.pieces = planner.plan(state);
        play_back(source, entry, plan, out, filler, &planner.decoded);
    } else {
        play_back(source, entry, plan, out, filler);
    }
    std::uint32_t crc = out.crc();
    // One flipped bit where the size is right and nothing was lost: the
    // CRC-32's syndrome says which, and flipping it back restores the data
    // (in deflate data this finds flips inside stored blocks).
    const std::uint32_t syndrome = crc ^ entry.crc32;
    if (syndrome != 0 && !entry.descriptor_missing && out.count(ByteKind::lost) == 0 &&
        out.produced() == entry.uncompressed_size && plan.pieces.size() == 1 &&
        (entry.method == DEFLATED || size == entry.compressed_size)) {
        const std::uint64_t flip = single_bit_error(syndrome, out.produced());
        if (flip != NO_BIT) {
            plan.pieces.front().flip_output_bit = flip;
            crc = entry.crc32;  // what that bit's flip changes, by its choice
        }
    }
    plan.crc32 = crc;
    plan.size = out.produced();
    plan.bytes_recovered = out.count(ByteKind::recovered);
    plan.bytes_guessed = out.count(ByteKind::guessed);
    plan.bytes_unverified = out.count(ByteKind::unverified);
    plan.bytes_lost = out.count(ByteKind::lost);
    plan.recovered_ranges = out.recovered_ranges();
    plan.corrected = !entry.descriptor_missing && plan.size == entry.uncompressed_size &&
                     plan.crc32 == entry.crc32 && plan.bytes_lost == 0;
    return plan;
}

void write_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                   const SalvageSink& sink) {
    SalvagedBytes out(&sink);
    UnknownBytesFiller filler;
    play_back(source, entry, plan, out, filler);
}

}  // namespace zip_repair::detail

#include "salvage.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "deflate_blocks.h"
#include "lost_span_fill.h"
#include "method_salvage.h"
#include "platform_io.h"
#include "salvage_alignment.h"
#include "salvage_crc.h"
#include "salvage_fill.h"
#include "salvage_flip.h"
#include "salvage_locate.h"
#include "salvage_placement.h"
#include "salvage_playback.h"
#include "salvage_search.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
// Work allowed for the flipped-bit search of one entry inflate ran through,
// in bits of work for each bit of its data.
constexpr std::uint64_t FLIP_SEARCH_MULTIPLE = 512;
// The most of a scratch file patched at once.
constexpr std::uint64_t PATCH_STRETCH = 64 * 1024;
// The same where inflate failed, paid by every damage it fails on.
constexpr std::uint64_t FAILED_FLIP_SEARCH_MULTIPLE = 256;
// The most a flip that hides the last end of block changes the size by:
// what decoding on over the few bits after it may give.
constexpr std::uint64_t FLIP_SIZE_CHANGE = 64 * 258;

// Plans a deflated entry: the first decoding, then the damage located and
// the pieces after it found and placed.
class DeflatePlanner {
public:
    // record, if given, receives the first decoding's output, and scratch
    // files made beside record_beside the trials'.
    DeflatePlanner(const ByteSource& source, const Entry& entry, std::uint64_t min_zero_run,
                   ScratchFile* record, const std::filesystem::path* record_beside)
        : entry_(entry),
          record_(record),
          search_(source, entry, data_available(source, entry),
                  zero_runs(source, entry.data_offset, data_available(source, entry), min_zero_run),
                  record != nullptr ? record_beside : nullptr),
          own_(source, entry.data_offset, data_available(source, entry)),
          ahead_(source, entry.data_offset, data_available(source, entry)) {}

    std::vector<SalvagePiece> plan(DataState state);
    // Set by plan: what planning need not decode again.
    AlreadyDecoded decoded;
    // Set by plan: the first decoding went on to the stream's end, so that
    // nothing located the damage; and then, every block start it passed
    // (the first at bit 0).
    bool ran_through = false;
    bool reached_stream_end = false;
    std::vector<BlockStart> block_starts;

private:
    std::uint64_t end_bit() const { return search_.end_bit(); }
    Decoding first_decoding();
    void pin_middle_piece(std::vector<DecodedPiece>& found, const Decoding& first) const;

    const Entry& entry_;
    ScratchFile* record_;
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
                // Its trials decode on to the data's end: the fast backend
                // decodes their whole blocks.
                ahead_.main.decode_whole_blocks(true);
                ahead_.shadow.decode_whole_blocks(true);
                std::uint64_t next_from = 0;
                search_.find_resync(ahead_, search_.zero_runs().front().to * 8, next_from);
                ahead_.main.decode_whole_blocks(false);  // its buffers go
                ahead_.shadow.decode_whole_blocks(false);
            } catch (...) {
                ahead_failed = std::current_exception();
            }
        });
    }
    std::optional<Decoding> first;
    try {
        // It needs bit() only at block ends: the fast backend decodes it.
        own_.main.decode_whole_blocks(true);
        first = search_.decode(own_, 0, {}, true, false, NO_BIT, record_);
        own_.main.decode_whole_blocks(false);
        decoded.recorded = record_ != nullptr ? record_->written() : 0;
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

// Two damaged regions between the piece from the data's start and a tail
// ending at the recorded size: how the bytes lost between them split, where
// the copies of the piece between them and of the tail say it.
void DeflatePlanner::pin_middle_piece(std::vector<DecodedPiece>& found,
                                      const Decoding& first) const {
    if (found.size() != 3 || found[0].start_bit != 0 || !found[0].vouched ||
        found[1].lost_bits == 0 || found[2].lost_bits == 0 || entry_.descriptor_missing) {
        return;
    }
    const std::string* head_window = found[0].length == first.output ? &first.window
                                     : found[0].length == first.last_starts[0].output
                                         ? &first.last_starts[0].window
                                         : nullptr;
    if (head_window == nullptr ||
        head_window->size() != std::min<std::uint64_t>(found[0].length, DEFLATE_WINDOW)) {
        return;
    }
    const std::uint64_t pieces = found[0].length + found[1].length + found[2].length;
    const std::uint64_t lost_bits = found[1].lost_bits + found[2].lost_bits;
    if (entry_.uncompressed_size < pieces ||
        entry_.uncompressed_size - pieces > MAX_DEFLATE_EXPANSION * (lost_bits / 8 + 1)) {
        return;
    }
    const auto bits = [](const DecodedPiece& piece) {
        return PieceBits{piece.start_bit, piece.header_bit, piece.limit_bit, piece.length};
    };
    const std::uint64_t size = end_bit() / 8;
    const PieceEvidence middle =
        piece_evidence(search_.source(), entry_, size, bits(found[1]), true);
    const PieceEvidence tail =
        piece_evidence(search_.source(), entry_, size, bits(found[2]), false);
    if (const auto split =
            split_lost_bytes(*head_window, middle, tail, entry_.uncompressed_size - pieces)) {
        found[1].lost_output = split->before_middle;
        // The tail's history lies within the middle piece and the gap
        // before it, whose lost bytes take the values chosen for them
        // wherever they lie; a shorter piece's copies of the gap before it
        // would take the values chosen there too, which it was not decoded
        // with.
        found[2].fill_copies = split->tail_history_known || found[1].length >= DEFLATE_WINDOW;
    }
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
        // Input that ends before the stream does, where nothing cut it
        // short, is damaged inside as well.
        ran_through = first.end == BitInflater::Event::stream_end ||
                      (state != DataState::cut_off && !entry_.descriptor_missing &&
                       data_available(search_.source(), entry_) == entry_.compressed_size);
        reached_stream_end = first.end == BitInflater::Event::stream_end;
        const std::uint64_t size_change = first.output > entry_.uncompressed_size
                                              ? first.output - entry_.uncompressed_size
                                              : entry_.uncompressed_size - first.output;
        if (ran_through && !reached_stream_end && entry_.uncompressed_size > 0 &&
            size_change <= FLIP_SIZE_CHANGE) {
            // The stream never ended: a flip may have hidden its last end
            // of block, as inflate failing at the data's end.
            Budget flip_budget(end_bit() / 8, FAILED_FLIP_SEARCH_MULTIPLE);
            if (const auto flip =
                    find_flip_before_failure(own_.main, search_.source(), entry_, first.last_starts,
                                             first.blocks > 0, end_bit(), end_bit(), flip_budget)) {
                pieces.front().length = entry_.uncompressed_size;
                pieces.front().flip_bit = *flip;
                decoded.head.reset();
                return pieces;
            }
        }
        if (ran_through) {
            block_starts.push_back({0, 0, crc32_start(), {}});
            block_starts.insert(block_starts.end(), first.block_starts.begin(),
                                first.block_starts.end());
        }
        return pieces;
    }
    if (damaged_before_end && state != DataState::cut_off && !entry_.descriptor_missing &&
        entry_.uncompressed_size > 0) {
        const std::uint64_t lowest =
            first.blocks > 0 ? first.last_starts[0].bit : first.last_starts[1].bit;
        const std::uint64_t failed_bit = std::min(first.end_bit, end_bit());
        // Its own budget: each retry that may get past the failure is
        // decoded to the end.
        Budget flip_budget(end_bit() / 8, FAILED_FLIP_SEARCH_MULTIPLE);
        auto flip = find_flip_before_failure(own_.main, search_.source(), entry_, first.last_starts,
                                             first.blocks > 0, failed_bit, end_bit(), flip_budget);
        if (!flip) {
            flip = find_deflate_flip(own_.main, flip_budget, entry_, end_bit(), first.last_starts,
                                     lowest, failed_bit);
        }
        if (flip) {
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
    const std::uint64_t failed_at = first.end == BitInflater::Event::error ? first.end_bit : 0;
    std::uint64_t agreed_at = NO_BIT;  // of the last piece, as in Decoding
    std::uint32_t agreed_crc = 0;
    std::shared_ptr<ScratchFile> agreed_bytes;
    std::uint64_t resume = 0;
    std::uint64_t damage_at = 0;
    std::uint64_t damaged_block = NO_BIT;     // the header of the block a zero run fell in
    std::vector<std::uint64_t> headers_seen;  // block headers the decodings taken passed
    std::vector<std::uint64_t> damaged_headers;
    // The last few headers before header_bit, whose blocks tell the count
    // of symbols the writer puts in one.
    const auto headers_before = [&](std::uint64_t header_bit) {
        constexpr std::size_t BLOCKS_TOLD = 8;
        std::vector<std::uint64_t> before;
        for (const std::uint64_t bit : headers_seen) {
            // Not the blocks damage fell in, nor where a piece was picked
            // up inside one.
            const bool damaged =
                std::find(damaged_headers.begin(), damaged_headers.end(), bit) !=
                    damaged_headers.end() ||
                std::any_of(found.begin(), found.end(),
                            [&](const DecodedPiece& piece) { return piece.start_bit == bit; });
            if (bit < header_bit && !damaged) {
                before.push_back(bit);
            }
        }
        std::sort(before.begin(), before.end());
        before.erase(std::unique(before.begin(), before.end()), before.end());
        if (before.size() > BLOCKS_TOLD) {
            before.erase(before.begin(), before.end() - BLOCKS_TOLD);
        }
        return before;
    };
    const auto take = [&](const Decoding& decoding, std::uint64_t start, std::uint64_t header_bit,
                          std::uint64_t lost_bits) {
        DecodedPiece piece;
        piece.start_bit = start;
        // A piece picked up before the point where the first decoding failed
        // may hold the damage itself, decoded through.
        piece.vouched = start == 0 || start >= failed_at;
        piece.header_bit = header_bit;
        piece.limit_bit = decoding.limit_bit;
        piece.lost_bits = lost_bits;
        damaged_block = NO_BIT;
        for (const BlockStart& block : decoding.block_starts) {
            headers_seen.push_back(block.bit);
        }
        for (const BlockStart& block : decoding.last_starts) {
            headers_seen.push_back(block.bit);
        }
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
                damaged_headers.push_back(damaged_block);
            }
        }
        if (piece.length > 0) {
            found.push_back(piece);
            agreed_at =
                decoding.end == BitInflater::Event::stream_end ? decoding.agreed_at : NO_BIT;
            agreed_crc = decoding.agreed_crc;
            agreed_bytes = decoding.agreed_bytes;
        }
    };
    take(first, 0, NO_BIT, 0);
    if (first.end == BitInflater::Event::error && !found.empty()) {
        // The blocks kept may still hold the damage, ended by a false
        // end-of-block code: where the writer's blocks are regular, the
        // first piece ends before the first that is not.
        std::vector<BlockStart> kept = {BlockStart{0, 0, 0, {}}};
        for (const BlockStart& start : first.block_starts) {
            if (start.bit < damage_at) {
                kept.push_back(start);
            }
        }
        // The last kept block ends at damage_at; its symbols are read with
        // a few bytes beyond for the decoder to look ahead into.
        const std::uint64_t read_to = std::min(end_bit(), damage_at + 128);
        const auto blocks =
            irregular_blocks(search_.source(), entry_, kept, read_to, search_.budget(), false);
        // The damage may reach back into a stored block before the first
        // block it shows in, and from its data nothing tells.
        std::size_t first_damaged =
            blocks && !blocks->damaged.empty() ? blocks->damaged.front() : kept.size();
        if (blocks && first_damaged > 0 && blocks->counts[first_damaged - 1] == 0) {
            --first_damaged;
        }
        if (blocks && first_damaged < kept.size()) {
            // From the first block the rule does not explain on, the bytes
            // are decoded but unverified.
            const BlockStart& cut = kept[first_damaged];
            DecodedPiece rest = found.front();
            rest.start_bit = cut.bit;
            rest.length -= cut.output;
            rest.input_bits -= cut.bit;
            rest.vouched = false;
            found.front().length = cut.output;
            found.front().input_bits = cut.bit;
            if (found.front().length == 0) {
                found.clear();
            }
            if (rest.length > 0) {
                found.push_back(rest);
            }
        }
    }
    const std::size_t head_pieces = found.size();  // the pieces from the first decoding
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
                if (search_.proven(trial) &&
                    search_.pickup_within_block(damaged_block, damage_at, sync,
                                                headers_before(damaged_block))) {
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

    // The damage lies so early that the cut before it kept nothing: what
    // inflate gave before it failed is still more than nothing, and no less
    // than a general reader keeps. Nothing located the damage, which may
    // begin well before the failure, decoded through: kept, but vouched for
    // by nothing. Before a tail ending at the recorded size it is cut to
    // leave that tail its place.
    if ((found.empty() || found.front().start_bit >= first.end_bit) &&
        first.end == BitInflater::Event::error && first.output > 0) {
        std::uint64_t after = 0;
        for (const DecodedPiece& piece : found) {
            after += piece.length;
        }
        DecodedPiece prefix;
        prefix.limit_bit = first.limit_bit;
        prefix.length = first.output;
        if (reached_end && !entry_.descriptor_missing) {
            prefix.length = std::min(prefix.length, entry_.uncompressed_size -
                                                        std::min(entry_.uncompressed_size, after));
        }
        prefix.input_bits = first.end_bit;
        prefix.vouched = false;
        if (prefix.length > 0) {
            if (!found.empty()) {
                found.front().lost_bits =
                    std::max<std::uint64_t>(found.front().start_bit - first.end_bit, 1);
            }
            found.insert(found.begin(), prefix);
        }
    }

    // Inflate failed in the block after the head, or in a false one after
    // it that the damage ended: what it gave of that block before failing
    // is right up to the damage, which nothing locates. Kept right after
    // the head, vouched for by nothing, rather than written as zeros; cut
    // as the prefix above is.
    if (head_pieces > 0 && found.front().start_bit == 0 && first.end == BitInflater::Event::error &&
        first.output > first.last_starts[0].output) {
        std::uint64_t others = 0;
        for (const DecodedPiece& piece : found) {
            others += piece.length;
        }
        DecodedPiece damaged;
        damaged.start_bit = first.last_starts[0].bit;
        damaged.limit_bit = first.limit_bit;
        damaged.length = first.output - first.last_starts[0].output;
        if (reached_end && !entry_.descriptor_missing) {
            damaged.length =
                std::min(damaged.length,
                         entry_.uncompressed_size - std::min(entry_.uncompressed_size, others));
        }
        damaged.input_bits = first.end_bit - damaged.start_bit;
        damaged.vouched = false;
        if (damaged.length > 0) {
            found.insert(found.begin() + static_cast<std::ptrdiff_t>(head_pieces), damaged);
        }
    }

    if (reached_end) {
        pin_middle_piece(found, first);
    }
    pieces =
        place_pieces(found, {entry_.uncompressed_size, !entry_.descriptor_missing, reached_end});
    if (decoded.head && (pieces.empty() || pieces.front().length != decoded.head->length)) {
        decoded.head.reset();  // cut short where data written twice overlaps it
    }
    if (reached_end && !found.empty() && found.back().start_bit != 0 && agreed_at != NO_BIT) {
        decoded.tail = HistoryFreeTail{agreed_at, agreed_crc, agreed_bytes};
    }
    return pieces;
}

}  // namespace

namespace {

// The runs of one repeated byte in a stored entry's first bytes, found once
// for whatever asks: a pass over the data each time otherwise.
class StoredRuns {
public:
    StoredRuns(const ByteSource& source, const Entry& entry) : source_(source), entry_(entry) {}

    const std::vector<OutputRun>& in_first(std::uint64_t size) {
        if (!runs_ || size_ != size) {
            runs_ = repeated_byte_runs(source_, entry_.data_offset, size);
            size_ = size;
        }
        return *runs_;
    }

private:
    const ByteSource& source_;
    const Entry& entry_;
    std::optional<std::vector<OutputRun>> runs_;
    std::uint64_t size_ = 0;
};

// A stored entry whose CRC-32 fails and whose flipped bit, if any, was not
// found: its runs of one repeated byte are the damage located, and the bytes
// between them recovered; with none, nothing vouches for any byte.
void locate_stored_damage(StoredRuns& stored_runs, SalvagePlan& plan) {
    const SalvagePiece whole = plan.pieces.front();
    const std::vector<OutputRun>& runs = stored_runs.in_first(whole.length);
    plan.pieces.clear();
    plan.recovered_ranges.clear();
    plan.bytes_recovered = 0;
    const auto copy = [&](std::uint64_t from, std::uint64_t to, ByteKind kind) {
        if (from == to) {
            return;
        }
        SalvagePiece piece = whole;
        piece.output_offset = from;
        piece.input_bit = from * 8;
        piece.length = to - from;
        piece.decoded_as = kind;
        plan.pieces.push_back(piece);
        if (kind == ByteKind::recovered) {
            plan.recovered_ranges.push_back({from, to});
            plan.bytes_recovered += to - from;
        } else if (kind == ByteKind::unverified) {
            plan.bytes_unverified += to - from;
        } else {
            plan.bytes_lost += to - from;
        }
    };
    if (runs.empty()) {
        copy(0, whole.length, ByteKind::unverified);
        return;
    }
    std::uint64_t at = 0;
    for (const OutputRun& run : runs) {
        copy(at, run.from, ByteKind::recovered);
        // Zeros are written as they are, as lost bytes are; another byte
        // is kept too, but vouched for by nothing.
        copy(run.from, run.to, run.value == 0 ? ByteKind::lost : ByteKind::unverified);
        at = run.to;
    }
    copy(at, whole.length, ByteKind::recovered);
}

// Whether a byte is one plain ASCII text holds: printable, tab, LF or CR.
bool text_byte(unsigned char byte) {
    return (byte >= 0x20 && byte < 0x7f) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Whether the flip single_bit_error found explains the damage. One flip
// explains any CRC-32 change somewhere in 2^32 - 1 bits, so damage that is
// no flip is explained by some bit of a long entry by chance (1 in 8 in
// 64 MiB). Taken where that chance is at most 1 in 256 (entries up to
// 2 MiB) and no run of one repeated byte shows stored damage of another
// kind; in a longer stored entry, only inside ASCII text whose one byte that
// is no text the flip turns into text, which a chance bit seldom does.
bool flip_is_credible(const ByteSource& source, const Entry& entry, std::uint64_t flip,
                      std::uint64_t size, StoredRuns& stored_runs) {
    constexpr std::uint64_t MOST_BITS_BY_SYNDROME_ALONE = std::uint64_t{1} << 24;
    if (entry.method != STORED) {
        return size * 8 <= MOST_BITS_BY_SYNDROME_ALONE;
    }
    if (!stored_runs.in_first(size).empty()) {
        return false;
    }
    if (size * 8 <= MOST_BITS_BY_SYNDROME_ALONE) {
        return true;
    }
    constexpr std::uint64_t AROUND = 4096;
    const std::uint64_t from = flip / 8 - std::min(flip / 8, AROUND);
    const std::uint64_t to = std::min(size, flip / 8 + AROUND + 1);
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
    source.read(entry.data_offset + from, bytes.data(), bytes.size());
    const auto flipped = static_cast<unsigned char>(bytes[flip / 8 - from]);
    const auto corrected = static_cast<unsigned char>(flipped ^ (1u << (flip % 8)));
    const auto other_text =
        std::count_if(bytes.begin(), bytes.end(),
                      [](char byte) { return text_byte(static_cast<unsigned char>(byte)); }) -
        (text_byte(flipped) ? 1 : 0);
    return !text_byte(flipped) && text_byte(corrected) &&
           static_cast<std::uint64_t>(other_text) + 1 >= bytes.size();
}

// Writes the values a plan chose for lost bytes into its scratch file, where
// playing the plan back would put them: into the lost bytes themselves, then
// into their copies, which copies says where lie, each taking the value its
// lost byte has in the last piece's history.
void record_fill(const SalvagePlan& plan, const LostCopies& copies) {
    ScratchFile& scratch = *plan.scratch;
    const std::uint64_t window_from =
        plan.fill_end - std::min<std::uint64_t>(plan.fill_end, DEFLATE_WINDOW);
    // Offset o of the output is offset o + DEFLATE_WINDOW - fill_end of the
    // history, which may start before the output does.
    const auto at = [&](std::uint64_t offset) {
        return static_cast<std::size_t>(offset + DEFLATE_WINDOW - plan.fill_end);
    };
    for (const SalvagePiece& piece : plan.pieces) {
        if (piece.kind != SalvagePiece::Kind::zeros) {
            continue;
        }
        const std::uint64_t to = std::min(piece.output_offset + piece.length, plan.fill_end);
        for (std::uint64_t from = std::max(piece.output_offset, window_from); from < to;) {
            std::uint64_t end = from;
            while (end < to && plan.fill_chosen[at(end)] != 0) {
                ++end;
            }
            scratch.write_at(from, std::string_view(plan.fill_values).substr(at(from), end - from));
            from = std::max(end, from + 1);
        }
    }
    std::string history(DEFLATE_WINDOW, '\0');
    scratch.read(window_from, history.data() + at(window_from),
                 static_cast<std::size_t>(plan.fill_end - window_from));
    // The copies lie close together: patched a stretch at a time.
    std::string stretch;
    for (std::size_t k = 0; k < copies.runs.size();) {
        const std::uint64_t from = copies.runs[k].output_offset;
        std::size_t next = k;
        std::uint64_t to = from;
        while (next < copies.runs.size() &&
               copies.runs[next].output_offset < from + PATCH_STRETCH) {
            to = copies.runs[next].output_offset + copies.runs[next].length;
            ++next;
        }
        stretch.resize(static_cast<std::size_t>(to - from));
        scratch.read(from, stretch.data(), stretch.size());
        for (; k < next; ++k) {
            const LostCopyRun& run = copies.runs[k];
            history.copy(stretch.data() + (run.output_offset - from), run.length, run.lost);
        }
        scratch.write_at(from, stretch);
    }
}

// A scratch file for one plan's bytes, where the aids allow one.
std::shared_ptr<ScratchFile> scratch_for(const PlanAids& aids) {
    if (aids.scratch_beside == nullptr) {
        return nullptr;
    }
    try {
        return std::make_shared<ScratchFile>(*aids.scratch_beside);
    } catch (const ZipRepairError&) {
        // Its folder not there yet, or not writable: the bytes are produced
        // again when written, and the copy meets whatever is wrong.
        return nullptr;
    }
}

// Memory for filling in lost bytes: a tracer holds up to some 50 MiB while
// it chooses (lost_span_fill.h), so that many damaged entries planned at
// once would take that many times as much. At most FILLS_AT_ONCE tracers
// live at once in the process, and each one's memory goes back to the
// system when it is done: the thread's own heap would keep it otherwise,
// out of the others' reach. FILLS_AT_ONCE x 50 MiB is the budget.
constexpr std::ptrdiff_t FILLS_AT_ONCE = 4;

// A place among the tracers that may live at once, held while it lives.
class FillSlot {
public:
    FillSlot() { slots().acquire(); }
    ~FillSlot() {
        release_free_memory();
        slots().release();
    }
    FillSlot(const FillSlot&) = delete;
    FillSlot& operator=(const FillSlot&) = delete;

private:
    static std::counting_semaphore<FILLS_AT_ONCE>& slots() {
        static std::counting_semaphore<FILLS_AT_ONCE> all(FILLS_AT_ONCE);
        return all;
    }
};

// Plays the plan's pieces back for its CRC-32 and counts, into its scratch
// file where it has one; a single flipped bit the CRC-32's syndrome explains
// is corrected on the way. copy_crc: the CRC-32 of a plan of one copy,
// known already; stored_runs, if given, those of the entry's data.
void count_plan(const ByteSource& source, const Entry& entry, SalvagePlan& plan,
                const AlreadyDecoded* decoded, std::optional<std::uint32_t> copy_crc = {},
                StoredRuns* stored_runs = nullptr) {
    // With a record, every byte goes to it, but the last piece's that no
    // longer depend on its history: a trial recorded them already. Where it
    // did not, the plan is played back once more when written.
    plan.rest.reset();
    plan.rest_at = 0;
    if (plan.scratch && decoded != nullptr && decoded->tail) {
        const SalvagePiece& last = plan.pieces.back();
        const HistoryFreeTail& tail = *decoded->tail;
        if (tail.bytes && tail.from <= last.length &&
            tail.bytes->written() == last.length - tail.from) {
            plan.rest = tail.bytes;
            plan.rest_at = last.output_offset + tail.from;
        } else {
            plan.scratch.reset();
        }
    }
    ScratchFile* const record = plan.scratch.get();
    AlreadyDecoded in_record;
    if (record != nullptr) {
        record->rewind();
        in_record.recorded = decoded != nullptr ? decoded->recorded : 0;
        if (decoded != nullptr) {
            in_record.head = decoded->head;  // what recorded them gives their CRC-32
        }
        if (plan.rest) {
            in_record.tail = decoded->tail;
        }
        decoded = &in_record;
    }
    SalvagedBytes out(nullptr, record);
    UnknownBytesFiller filler;
    // The last piece placed exactly after lost bytes: what it copies of
    // them is traced while it is played back, and filled in after.
    std::optional<FillSlot> slot;  // first made, last gone
    std::unique_ptr<LostSpanFiller> tracer;
    if (!plan.pieces.empty() && plan.pieces.back().known_history &&
        plan.pieces.back().fill_copies) {
        const SalvagePiece& tail = plan.pieces.back();
        slot.emplace();
        tracer = std::make_unique<LostSpanFiller>(static_cast<std::int64_t>(tail.output_offset) -
                                                      static_cast<std::int64_t>(DEFLATE_WINDOW),
                                                  tail.output_offset + tail.length);
    }
    plan.fill_values.clear();
    plan.fill_chosen.clear();
    LostCopies copies;
    if (copy_crc && plan.pieces.size() == 1 &&
        plan.pieces.front().kind == SalvagePiece::Kind::copy && record == nullptr) {
        const SalvagePiece& whole = plan.pieces.front();
        out.put_decoded(whole.length, *copy_crc, {}, whole.decoded_as);
    } else {
        play_back(source, entry, plan, out, filler, decoded, tracer.get(),
                  record != nullptr ? &copies : nullptr);
    }
    std::uint32_t crc = out.crc();
    std::uint64_t filled = 0;
    if (tracer && out.count(ByteKind::lost) > 0) {
        LostSpanFill fill = tracer->choose(crc, entry.crc32);
        if (fill.bytes_filled > 0) {
            plan.fill_end = plan.pieces.back().output_offset;
            plan.fill_values = std::move(fill.values);
            plan.fill_chosen = std::move(fill.chosen);
            crc ^= fill.crc_change;
            filled = fill.bytes_filled;
            if (record != nullptr && copies.incomplete) {
                plan.scratch.reset();  // written by playing the plan back instead
                plan.rest.reset();
            } else if (record != nullptr) {
                record_fill(plan, copies);
            }
            // Copies lie only where the output still depends on its
            // history, before what a trial recorded.
            const bool copies_ahead =
                plan.rest && !copies.runs.empty() &&
                copies.runs.back().output_offset + copies.runs.back().length > plan.rest_at;
            if (copies_ahead) {
                plan.scratch.reset();
                plan.rest.reset();
            }
        }
    }
    tracer.reset();
    slot.reset();
    // One flipped bit where the size is right and nothing was lost: the
    // syndrome says which, and flipping it back restores the data (in
    // deflate data this finds flips inside stored blocks).
    const std::uint32_t syndrome = crc ^ entry.crc32;
    if (syndrome != 0 && !entry.descriptor_missing && out.count(ByteKind::lost) == 0 &&
        out.produced() == entry.uncompressed_size && plan.pieces.size() == 1 &&
        (entry.method == DEFLATED || data_available(source, entry) == entry.compressed_size)) {
        const std::uint64_t flip = single_bit_error(syndrome, out.produced());
        std::optional<StoredRuns> own_runs;
        if (stored_runs == nullptr) {
            stored_runs = &own_runs.emplace(source, entry);
        }
        if (flip != NO_BIT && flip_is_credible(source, entry, flip, out.produced(), *stored_runs)) {
            plan.pieces.front().flip_output_bit = flip;
            crc = entry.crc32;  // what that bit's flip changes, by its choice
            if (plan.scratch) {
                char byte = 0;
                plan.scratch->read(flip / 8, &byte, 1);
                byte = static_cast<char>(byte ^ (1 << (flip % 8)));
                plan.scratch->write_at(flip / 8, {&byte, 1});
            }
        }
    }
    plan.crc32 = crc;
    plan.size = out.produced();
    plan.bytes_recovered = out.count(ByteKind::recovered);
    plan.bytes_guessed = out.count(ByteKind::guessed);
    plan.bytes_unverified = out.count(ByteKind::unverified);
    plan.bytes_lost = out.count(ByteKind::lost);
    plan.recovered_ranges = out.recovered_ranges();
    // The lost bytes and copies filled in are guessed, unless the entry's
    // own CRC-32 and size then say every byte is right.
    plan.bytes_lost -= filled;
    plan.bytes_guessed += filled;
    if (filled > 0 && !entry.descriptor_missing && plan.size == entry.uncompressed_size &&
        plan.crc32 == entry.crc32) {
        plan.bytes_recovered = plan.size;
        plan.bytes_guessed = plan.bytes_unverified = plan.bytes_lost = 0;
        plan.recovered_ranges = {{0, plan.size}};
    }
    plan.corrected = !entry.descriptor_missing && plan.size == entry.uncompressed_size &&
                     plan.crc32 == entry.crc32 && plan.bytes_lost == 0;
}

// Plans a deflated entry with zero runs from min_zero_run bytes taken for
// possible damage; says whether inflate ran through to the stream's end.
bool plan_deflated(const ByteSource& source, const Entry& entry, DataState state,
                   std::uint64_t min_zero_run, const PlanAids& aids, SalvagePlan& plan,
                   std::vector<BlockStart>* block_starts = nullptr, bool* ends_stream = nullptr) {
    DeflatePlanner planner(source, entry, min_zero_run, plan.scratch.get(), aids.scratch_beside);
    plan.pieces = planner.plan(state);
    count_plan(source, entry, plan, &planner.decoded);
    if (block_starts != nullptr) {
        *block_starts = std::move(planner.block_starts);
        *ends_stream = planner.reached_stream_end;
    }
    return planner.ran_through;
}

// A deflated entry inflate ran through whose damaged blocks the writer's
// regular block structure located: a flipped bit in a lone one corrected,
// or else those blocks lost, the blocks between them decoded, the first
// piece at the start and the last ending at the recorded size.
std::optional<SalvagePlan> plan_around_blocks(const ByteSource& source, const Entry& entry,
                                              const std::vector<BlockStart>& starts,
                                              std::uint64_t decoded_size, std::uint32_t decoded_crc,
                                              bool ends_stream, const PlanAids& aids) {
    const std::uint64_t end_bit = data_available(source, entry) * 8;
    // Each retried bit costs a decoding of 32 KiB or more: more than the
    // search's budget, but still a fixed multiple of the data.
    Budget budget(end_bit / 8, FLIP_SEARCH_MULTIPLE);
    auto blocks = irregular_blocks(source, entry, starts, end_bit, budget, ends_stream);
    if (blocks && !blocks->shown && !blocks->vouches()) {
        blocks.reset();  // nothing located: another writer's blocks
    }
    SalvagePlan plan;
    plan.rewritten = true;
    plan.scratch = scratch_for(aids);
    // A single flipped bit: looked for in the blocks the writer's rule
    // does not explain, then in every block (a flip in a length's extra
    // bits keeps the count, and Info-ZIP may end a sound block early; under
    // zlib's rule a flip that changes a count is in the block it changed).
    // A stream that does not end has no size to tell a flip by.
    if (ends_stream) {
        const DecodedThrough decoded{starts, end_bit, decoded_size, decoded_crc};
        std::vector<std::size_t> every_block(starts.size());
        std::iota(every_block.begin(), every_block.end(), std::size_t{0});
        std::optional<std::uint64_t> flip;
        // Blocks too few to show a rule are searched as another writer's.
        const IrregularBlocks* rule = blocks && blocks->shown ? &*blocks : nullptr;
        const bool located_by_rule = rule && !rule->damaged.empty();
        if (located_by_rule) {
            flip = find_flip_decoded_through(source, entry, decoded, rule->damaged, rule, budget);
        }
        if (!flip && !(located_by_rule && rule->one_count_rule())) {
            flip = find_flip_decoded_through(source, entry, decoded, every_block, rule, budget);
        }
        if (flip) {
            SalvagePiece piece;
            piece.kind = SalvagePiece::Kind::inflate;
            piece.input_end_bit = end_bit;
            piece.length = entry.uncompressed_size;
            piece.flip_bit = *flip;
            plan.pieces.push_back(piece);
            count_plan(source, entry, plan, nullptr);
            if (plan.corrected) {
                return plan;
            }
            plan.pieces.clear();
        }
    }
    if (!blocks || blocks->damaged.empty()) {
        return std::nullopt;
    }
    // Runs of undamaged blocks, each a piece, vouched for where the rule
    // the blocks show does (zlib's one count, Info-ZIP's full buffer and
    // whole 4,096s); where no rule shows, damage inflate ran through may lie
    // in any piece, which the CRC-32 of the whole cannot rule out once bytes
    // are lost.
    const bool located = blocks->vouches();
    // Damage may reach back into a stored block before the first block it
    // shows in, and from a stored block's data nothing tells: lost with it.
    std::vector<std::size_t> lost_blocks;
    for (const std::size_t damaged : blocks->damaged) {
        std::size_t from = damaged;
        while (from > 0 && blocks->counts[from - 1] == 0 &&
               (lost_blocks.empty() || lost_blocks.back() < from - 1)) {
            --from;
        }
        for (std::size_t j = from; j <= damaged; ++j) {
            if (lost_blocks.empty() || lost_blocks.back() < j) {
                lost_blocks.push_back(j);
            }
        }
    }
    // Where a single full buffer tells the writer, only one damaged run
    // before a tail the recorded size places is taken: the rest is left
    // decoded whole, unverified, as for another writer.
    const std::size_t run = lost_blocks.front();
    const bool one_run = lost_blocks.back() - run + 1 == lost_blocks.size();
    const bool tail_placed = ends_stream && lost_blocks.back() + 1 < starts.size();
    if (!blocks->shown && !(one_run && tail_placed)) {
        return std::nullopt;
    }
    std::vector<DecodedPiece> pieces;
    std::uint64_t damage_from = 0;
    std::size_t next = 0;
    for (const std::size_t damaged : lost_blocks) {
        if (damaged > next) {
            DecodedPiece piece;
            piece.start_bit = starts[next].bit;
            piece.limit_bit = end_bit;
            piece.length = starts[damaged].output - starts[next].output;
            piece.lost_bits = starts[next].bit - damage_from;
            piece.input_bits = starts[damaged].bit - starts[next].bit;
            piece.vouched = located;
            pieces.push_back(piece);
        }
        damage_from = starts[damaged].bit;
        next = damaged + 1;
    }
    if (next < starts.size()) {
        DecodedPiece tail;
        tail.start_bit = starts[next].bit;
        tail.limit_bit = end_bit;
        tail.length = decoded_size - starts[next].output;
        tail.lost_bits = starts[next].bit - damage_from;
        tail.input_bits = end_bit - starts[next].bit;
        tail.vouched = located;
        pieces.push_back(tail);
    }
    // One damaged run before a tail placed at the recorded size, in blocks
    // too few to show a rule: what the first decoding gave of its first
    // block is right up to the damage, which nothing locates inside the
    // block. Kept after the piece before it, vouched for by nothing, as
    // the whole decoding was before the single full buffer told the writer,
    // and cut to leave the tail its place.
    if (located && !blocks->shown) {
        std::uint64_t others = 0;
        for (const DecodedPiece& piece : pieces) {
            others += piece.length;
        }
        DecodedPiece damaged;
        damaged.start_bit = starts[run].bit;
        damaged.limit_bit = end_bit;
        damaged.length =
            std::min(starts[run + 1].output - starts[run].output,
                     entry.uncompressed_size - std::min(entry.uncompressed_size, others));
        damaged.input_bits = starts[run + 1].bit - starts[run].bit;
        damaged.vouched = false;
        if (damaged.length > 0) {
            pieces.insert(pieces.begin() + (run > 0 ? 1 : 0), damaged);
        }
    }
    plan.pieces = place_pieces(pieces, {entry.uncompressed_size, true, tail_placed});
    count_plan(source, entry, plan, nullptr);
    return plan;
}

// A deflated entry inflate ran through to its recorded size whose damage
// the runs of one byte in its stored blocks locate, as in a stored entry,
// where no Huffman block is irregular: those runs counted lost (zeros) or
// unverified, the rest recovered. The bytes written stay as they are.
bool count_stored_block_runs(const ByteSource& source, const Entry& entry,
                             const std::vector<BlockStart>& starts, bool ends_stream,
                             SalvagePlan& plan) {
    const std::uint64_t end_bit = data_available(source, entry) * 8;
    if (starts.empty() || !ends_stream || plan.size != entry.uncompressed_size) {
        return false;
    }
    const std::vector<OutputRun> runs = stored_block_runs(source, entry, starts, end_bit);
    if (runs.empty()) {
        return false;
    }
    Budget budget(end_bit / 8);
    const auto blocks = irregular_blocks(source, entry, starts, end_bit, budget, ends_stream);
    if (!blocks || !blocks->damaged.empty()) {
        return false;
    }
    plan.recovered_ranges.clear();
    plan.bytes_recovered = plan.bytes_unverified = plan.bytes_lost = 0;
    std::uint64_t at = 0;
    for (const OutputRun& run : runs) {
        if (run.from > at) {
            plan.recovered_ranges.push_back({at, run.from});
            plan.bytes_recovered += run.from - at;
        }
        (run.value == 0 ? plan.bytes_lost : plan.bytes_unverified) += run.to - run.from;
        at = run.to;
    }
    if (plan.size > at) {
        plan.recovered_ranges.push_back({at, plan.size});
        plan.bytes_recovered += plan.size - at;
    }
    return true;
}

// Whether the entry's data inflates to the stream's end, giving its recorded
// size and CRC-32.
bool decodes_exactly(const ByteSource& source, const Entry& entry) {
    const std::uint64_t size = data_available(source, entry);
    BitInflater inflater(source, entry.data_offset, size);
    inflater.start(0, {}, size * 8);
    std::string buffer(64 * 1024, '\0');
    std::uint32_t crc = crc32_start();
    for (;;) {
        std::size_t produced = 0;
        const BitInflater::Event event = inflater.next(buffer, produced);
        crc = crc32_update(crc, {buffer.data(), produced});
        if (inflater.output() > entry.uncompressed_size) {
            return false;
        }
        if (event == BitInflater::Event::stream_end) {
            return inflater.output() == entry.uncompressed_size && crc == entry.crc32;
        }
        if (event != BitInflater::Event::output_full && event != BitInflater::Event::block_end) {
            return false;
        }
    }
}

// A deflated entry whose data holds a stretch written twice in a row, as a
// resumed copy leaves it: planned with the second copy left out, taken only
// where that restores the entry exactly (its CRC-32 and size say so).
// repeats: what find_written_twice finds in the entry's data.
std::optional<SalvagePlan> plan_without_repeat(const ByteSource& source, const Entry& entry,
                                               DataState state, const PlanAids& aids,
                                               const std::vector<ByteSpan>& repeats) {
    const std::uint64_t size = data_available(source, entry);
    for (const ByteSpan& repeat : repeats) {
        const WithoutStretch shorter_source(source, entry.data_offset + repeat.from,
                                            repeat.to - repeat.from);
        Entry shorter = entry;
        shorter.compressed_size = size - (repeat.to - repeat.from);
        if (!decodes_exactly(shorter_source, shorter)) {
            continue;  // one inflate told; planning would search on after the damage
        }
        SalvagePlan plan;
        plan.rewritten = true;
        plan.scratch = scratch_for(aids);
        plan_deflated(shorter_source, shorter, state, LONG_ZERO_RUN, aids, plan);
        if (plan.corrected) {
            plan.repeat_from = repeat.from;
            plan.repeat_length = repeat.to - repeat.from;
            return plan;
        }
    }
    return std::nullopt;
}

// Plans an entry's salvage from its data as it is.
SalvagePlan plan_as_found(const ByteSource& source, const Entry& entry, DataState state,
                          const PlanAids& aids) {
    if (salvaged_by_method(entry)) {
        return plan_method_salvage(source, entry);
    }
    SalvagePlan plan;
    if ((entry.flags & ENCRYPTED_FLAG) != 0 ||
        (entry.method != STORED && entry.method != DEFLATED)) {
        return plan;
    }
    plan.rewritten = true;
    const std::uint64_t size = data_available(source, entry);
    bool ran_through = size == entry.compressed_size && state != DataState::cut_off;
    std::vector<BlockStart> block_starts;  // deflated and ran through: the first decoding's
    bool ends_stream = false;              // and whether it reached the stream's end
    StoredRuns stored_runs(source, entry);
    if (entry.method == STORED) {
        SalvagePiece piece;
        piece.kind = SalvagePiece::Kind::copy;
        piece.length = size;
        plan.pieces.push_back(piece);
        // Written straight from the input: no scratch file.
        count_plan(source, entry, plan, nullptr,
                   size == entry.compressed_size ? aids.data_crc : std::nullopt, &stored_runs);
    } else {
        plan.scratch = scratch_for(aids);
        ran_through = plan_deflated(source, entry, state, LONG_ZERO_RUN, aids, plan, &block_starts,
                                    &ends_stream);
    }
    // Decoded whole, yet wrong: the damage is somewhere in it. Without a
    // CRC-32 (a descriptor never came) nothing can tell.
    const bool wrong = !plan.corrected && !entry.descriptor_missing;
    if (!wrong || !ran_through || plan.pieces.size() != 1 || plan.bytes_lost != 0) {
        return plan;
    }
    if (entry.method == STORED) {
        locate_stored_damage(stored_runs, plan);
        return plan;
    }
    // Shorter zero runs, which inflate decodes without an error, may be the
    // damage: planned again, they are kept as damage where they do not
    // decode as data.
    const std::vector<ByteSpan> short_runs =
        zero_runs(source, entry.data_offset, size, SHORT_ZERO_RUN);
    const bool any_short =
        std::any_of(short_runs.begin(), short_runs.end(),
                    [](const ByteSpan& run) { return run.to - run.from < LONG_ZERO_RUN; });
    SalvagePlan with_short_runs;
    with_short_runs.rewritten = true;
    with_short_runs.scratch = scratch_for(aids);
    if (any_short && !plan_deflated(source, entry, state, SHORT_ZERO_RUN, aids, with_short_runs)) {
        // A short zero run is the damage only if no block structure says
        // otherwise: where the writer's rule shows, one of its runs must
        // lie in a block the rule does not explain.
        const std::uint64_t end_bit = size * 8;
        Budget budget(size);
        const auto blocks =
            irregular_blocks(source, entry, block_starts, end_bit, budget, ends_stream);
        // Or where one of them decodes to what the writer never codes.
        bool confirmed =
            !blocks || !blocks->shown ||
            !zero_runs_decoding_as_damage(source, entry, block_starts, end_bit, short_runs, budget)
                 .empty();
        for (std::size_t k = 0; blocks && k < blocks->damaged.size() && !confirmed; ++k) {
            const std::size_t j = blocks->damaged[k];
            const std::uint64_t from = block_starts[j].bit;
            const std::uint64_t to =
                j + 1 < block_starts.size() ? block_starts[j + 1].bit : end_bit;
            confirmed = std::any_of(short_runs.begin(), short_runs.end(), [&](const ByteSpan& run) {
                return run.to * 8 > from && run.from * 8 < to;
            });
        }
        if (confirmed) {
            return with_short_runs;
        }
    }
    if (auto around = plan_around_blocks(source, entry, block_starts, plan.size, plan.crc32,
                                         ends_stream, aids)) {
        return std::move(*around);
    }
    if (count_stored_block_runs(source, entry, block_starts, ends_stream, plan)) {
        return plan;
    }
    plan.pieces.front().decoded_as = ByteKind::unverified;
    plan.bytes_unverified += plan.bytes_recovered;
    plan.bytes_recovered = 0;
    plan.recovered_ranges.clear();
    return plan;
}

}  // namespace

SalvagePlan plan_salvage(const ByteSource& source, const Entry& entry, DataState state,
                         const PlanAids& aids) {
    // A stretch written twice is taken out only where the data as it is
    // leaves the entry wrong, but looking for one costs a pass over the
    // data: made on a thread of its own while the data is planned as it is,
    // which takes longer. One thread, so that on few cores it takes no more
    // than its share from the planning it is seldom needed by.
    std::future<std::vector<ByteSpan>> repeats;
    if (entry.method == DEFLATED && (entry.flags & ENCRYPTED_FLAG) == 0 &&
        !salvaged_by_method(entry) && !entry.descriptor_missing) {
        repeats = std::async(std::launch::async, [&] {
            std::vector<ByteSpan> found =
                find_written_twice(source, entry.data_offset, data_available(source, entry), 1);
            // Its fingerprints' memory, freed on its thread, would stay
            // that thread's while the rest of planning takes more.
            release_free_memory();
            return found;
        });
    }
    SalvagePlan plan = plan_as_found(source, entry, state, aids);
    if (repeats.valid() && plan.rewritten && !plan.corrected) {
        if (auto without_repeat = plan_without_repeat(source, entry, state, aids, repeats.get())) {
            return std::move(*without_repeat);
        }
    }
    if (plan.corrected && plan.bytes_recovered != plan.size) {
        // The recorded CRC-32 and size vouch for every byte, wherever
        // nothing else pinned a piece.
        plan.bytes_recovered = plan.size;
        plan.bytes_guessed = plan.bytes_unverified = plan.bytes_lost = 0;
        plan.recovered_ranges = {{0, plan.size}};
    }
    return plan;
}

void write_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                   const SalvageSink& sink) {
    if (salvaged_by_method(entry)) {
        write_method_salvage(source, entry, plan, sink);
        return;
    }
    SalvagedBytes out(&sink);
    UnknownBytesFiller filler;
    if (plan.repeat_length > 0) {
        const WithoutStretch shorter_source(source, entry.data_offset + plan.repeat_from,
                                            plan.repeat_length);
        Entry shorter = entry;
        shorter.compressed_size = data_available(source, entry) - plan.repeat_length;
        play_back(shorter_source, shorter, plan, out, filler);
        return;
    }
    play_back(source, entry, plan, out, filler);
}

}  // namespace zip_repair::detail

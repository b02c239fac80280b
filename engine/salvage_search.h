// The search for resynchronisation points in damaged deflate data: where
// decoding can be picked up again after damage, at a block header found at
// any bit offset, or inside the damaged block with its own code tables once
// its symbols come back into step. A candidate is proven by decoding on from
// it: to the stream's end, or past further block ends.
//
// Budget: every search of one entry shares a budget of 64 bits of input or
// output work for each bit of the entry's data (plus 64 Mib); trial decodings
// remember the block starts they passed, so that later trials stop where
// they meet an earlier one. Hostile data exhausts the budget and the search
// ends, keeping what it proved.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive_window.h"
#include "deflate_blocks.h"
#include "file_io.h"
#include "zip_records.h"

namespace zip_repair::detail {

// Work allowed for the searches of one entry, in bits of input decoded or
// scanned and of output made: a fixed multiple of the data's size.
class Budget {
public:
    explicit Budget(std::uint64_t data_size, std::uint64_t multiple = 64)
        : left_(multiple * 8 * data_size + (std::uint64_t{1} << 26)) {}
    // Shared by the searches of one entry, which may run at once.
    bool spend(std::uint64_t bits) {
        std::uint64_t left = left_.load();
        do {
            if (bits > left) {
                left_ = 0;
                return false;
            }
        } while (!left_.compare_exchange_weak(left, left - bits));
        return true;
    }
    bool exhausted() const { return left_.load() == 0; }

private:
    std::atomic<std::uint64_t> left_;
};

// Bytes [from, to) of an entry's data.
struct ByteSpan {
    std::uint64_t from = 0;
    std::uint64_t to = 0;  // exclusive
};

// A block start seen while decoding, with what came out before it.
struct BlockStart {
    std::uint64_t bit = 0;
    std::uint64_t output = 0;
    std::uint32_t crc = 0;
    std::string window;  // the output's last 32 KiB, where kept
};

// What one decoding from a block start gave.
struct Decoding {
    BitInflater::Event end = BitInflater::Event::error;
    std::uint64_t end_bit = 0;
    std::uint64_t output = 0;
    std::size_t blocks = 0;                 // block ends passed
    std::array<BlockStart, 2> last_starts;  // the last two block starts, the older first
    std::uint64_t limit_bit = 0;            // where its input stopped
    std::uint32_t crc = 0;                  // with windows kept: of all the output
    // Trials: where the output stopped depending on the history at all (32
    // KiB in a row alike under two fillers), and the CRC-32 of what came
    // after; NO_BIT if that was not seen.
    std::uint64_t agreed_at = NO_BIT;
    std::uint32_t agreed_crc = 0;
    // Where the search records trials: the output after agreed_at, from
    // the file's start.
    std::shared_ptr<ScratchFile> agreed_bytes;
    std::string window;  // with windows kept: the output's last 32 KiB at the end
    // With windows kept: every block start passed after the first, without
    // windows.
    std::vector<BlockStart> block_starts;
};

// The source's bytes with [cut_at, cut_at + cut_length) left out.
class WithoutStretch final : public ByteSource {
public:
    WithoutStretch(const ByteSource& source, std::uint64_t cut_at, std::uint64_t cut_length)
        : source_(source), cut_at_(cut_at), cut_length_(cut_length) {}
    std::uint64_t size() const override { return source_.size() - cut_length_; }
    void read(std::uint64_t offset, char* into, std::size_t count) const override;

private:
    const ByteSource& source_;
    const std::uint64_t cut_at_;
    const std::uint64_t cut_length_;
};

// A stretch of an entry's data written twice in a row, as a copy resumed
// from too early a point leaves it: the bytes of span are the same as the
// span's length of bytes before it, so that leaving span out gives the data
// as it was (if that was the damage). The candidates found, the longest
// first, at most a few; stretches shorter than MIN_WRITTEN_TWICE bytes, or
// than the data's size / 2^18 (what the fingerprints kept can tell), are
// not looked for. One pass over the data, and a comparison over at most 8
// runs of equal bytes (each at most the data's size twice over); memory
// for one fingerprint in every 256 bytes or fewer. On up to max_threads
// threads (0: as many as the hardware runs); the same spans on any number.
std::vector<ByteSpan> find_written_twice(const ByteSource& source, std::uint64_t data_offset,
                                         std::uint64_t size, unsigned max_threads = 0);
inline constexpr std::uint64_t MIN_WRITTEN_TWICE = 256;

// The two decoders one search runs: a trial's two decodings under different
// fillers of its unknown history.
struct DecoderPair {
    DecoderPair(const ByteSource& source, std::uint64_t offset, std::uint64_t size)
        : main(source, offset, size), shadow(source, offset, size) {}
    BitInflater main;
    BitInflater shadow;
};

class ResyncSearch {
public:
    // zero_runs: the runs of zero bytes in the data taken for damage (or
    // data) until decoding tells. record_beside, if given: each trial's
    // output after it stops depending on its history is recorded in a
    // scratch file made beside that path, so that planning need not decode
    // it again (none where one cannot be made).
    ResyncSearch(const ByteSource& source, const Entry& entry, std::uint64_t data_size,
                 std::vector<ByteSpan> zero_runs,
                 const std::filesystem::path* record_beside = nullptr);

    // Decodes from the block start at start until the stream ends, fails, or
    // reaches a zero run that is damage (or the data's end). With use_memo
    // (trials), stops where an earlier trial's block start is met and takes
    // that trial's outcome, and spends the budget. header_bit: start is
    // inside the block whose header is there. record, if given, receives
    // the output as it is made.
    Decoding decode(DecoderPair& with, std::uint64_t start, const std::string& history,
                    bool keep_windows, bool use_memo, std::uint64_t header_bit = NO_BIT,
                    ScratchFile* record = nullptr);

    // Whether a trial's decoding proves its start a resynchronisation point.
    bool proven(const Decoding& trial) const;

    // The first block start at or after from whose decoding proves it: to
    // the stream's end at the data's end (or where a ZIP record follows),
    // or to the next zero run or the data's end past at least one
    // further block start, or on to a failure past two.
    // next_from says where to look on after a failure.
    std::optional<Decoding> find_resync(DecoderPair& with, std::uint64_t from,
                                        std::uint64_t& next_from);

    // Where decoding inside the damaged block, with its own code tables,
    // comes back into step after from; NO_BIT if it does not nearby.
    std::uint64_t symbol_sync(std::uint64_t header_bit, std::uint64_t from) const;

    // Whether a pickup at sync inside the Huffman block whose header is at
    // header_bit, after damage from damage_bit, leaves that block, with its
    // symbols before the damage, no more symbols than each block whose
    // header is given (those before it) holds, where they all hold one
    // count, as zlib's do; true where they tell no one count. Where the
    // damage also swallowed the next block's header, the pickup decodes
    // that block with the wrong tables, and where neighbouring blocks share
    // nearly one code (literals only, runs only) it still meets the real
    // block end, with scattered wrong bytes: it then holds about two
    // blocks' symbols.
    bool pickup_within_block(std::uint64_t header_bit, std::uint64_t damage_bit, std::uint64_t sync,
                             const std::vector<std::uint64_t>& headers_before) const;

    // The first zero run that starts at or after bit, if any.
    const ByteSpan* zero_run_after(std::uint64_t bit) const;
    const std::vector<ByteSpan>& zero_runs() const { return zeros_; }

    std::uint64_t end_bit() const { return size_ * 8; }
    Budget& budget() { return budget_; }
    const ByteSource& source() const { return source_; }

private:
    // A trial decoding's outcome from a block start on, kept for trials that
    // meet it.
    struct TrialOutcome {
        std::uint64_t output = 0;  // bytes from that block start to the end
        BitInflater::Event end = BitInflater::Event::error;
        std::uint64_t end_bit = 0;
        std::uint64_t limit_bit = 0;
        // The trial that went on from there: where it started, where (in its
        // output) its output stopped depending on anything before its start,
        // and the CRC-32 of the rest. The same holds for any decoding that
        // passed that start; agreed_from is NO_BIT if unknown.
        std::uint64_t trial_start = 0;
        std::uint64_t agreed_from = NO_BIT;
        std::uint32_t agreed_crc = 0;
        std::uint64_t last_block = 0;               // the last block start before the end
        std::shared_ptr<ScratchFile> agreed_bytes;  // as in Decoding
    };

    // Whether a ZIP record's signature starts at the byte boundary after bit.
    bool record_follows(std::uint64_t bit) const;

    // A scratch file for a trial's output, where trials are recorded and
    // one can be made, for the first few trials that ask.
    std::shared_ptr<ScratchFile> record_trial();

    // Whether run lies inside the data of the stored block starting at bit:
    // bytes kept as they are, nothing to resynchronise.
    bool inside_stored_block(std::uint64_t bit, const ByteSpan& run) const;

    const ByteSource& source_;
    const Entry& entry_;
    const std::uint64_t size_;
    const std::vector<ByteSpan> zeros_;
    const std::filesystem::path* const record_beside_;
    std::atomic<unsigned> recorded_trials_ = 0;
    Budget budget_;
    std::unordered_map<std::uint64_t, TrialOutcome> good_;
    std::unordered_set<std::uint64_t> bad_;
};

}  // namespace zip_repair::detail

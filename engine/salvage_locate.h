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
#include <string>
#include <string_view>
#include <vector>

#include "archive_window.h"
#include "salvage_search.h"
#include "zip_records.h"

namespace zip_repair::detail {

// Runs of at least min_length zero bytes in [offset, offset + size) of
// source, in order, at most 256: taken for a bad sector or a hole in a copy
// until decoding tells (a coder seldom writes many zero bytes in a row, and
// where it does they decode a thousandfold).
inline constexpr std::uint64_t LONG_ZERO_RUN = 128;
// Where inflate ran through the data to its end and the CRC-32 or size is
// wrong, shorter runs are looked at too: 16 zero bytes decode without an
// error, as a few dozen repeats of one symbol.
inline constexpr std::uint64_t SHORT_ZERO_RUN = 16;
std::vector<ByteSpan> zero_runs(const ByteSource& source, std::uint64_t offset, std::uint64_t size,
                                std::uint64_t min_length = LONG_ZERO_RUN);

// The zero runs among runs (bytes of the data, in order) that decode, in the
// Huffman blocks starting at starts (the first decoding's, from bit 0, in
// order; the last ends at end_bit), to what the stream's writer never
// codes. 128 zero bits decode as one code over and over: the all-zero code
// of the shortest length, a literal or a length code with a distance code
// after it. A matcher codes a literal repeated as one literal and a match
// at distance 1, and matches alike in a row (under 258 bytes) as one longer
// match: zlib, Info-ZIP, 7-Zip and the writers built on them never give 8
// literals or 3 matches alike in a row. Taken only where the rest of the
// stream bears that out: 1,024 symbols and more outside the runs, none
// repeated so (a writer coding literals alone repeats them). Decodes the
// symbols once, paid from budget; empty where it is spent.
std::vector<ByteSpan> zero_runs_decoding_as_damage(const ByteSource& source, const Entry& entry,
                                                   const std::vector<BlockStart>& starts,
                                                   std::uint64_t end_bit,
                                                   const std::vector<ByteSpan>& runs,
                                                   Budget& budget);

// A run of one byte's value in a deflate stream's output.
struct OutputRun {
    std::uint64_t from = 0;
    std::uint64_t to = 0;  // exclusive
    char value = 0;
};

// The runs of one byte's value in data read in order that are taken for
// damage in data whose CRC-32 fails (a bad sector reads as zeros, a hole as
// one filler byte): every run of 64 bytes or more, and a shorter one, of 16
// bytes or more, where the data's own statistics make it improbable. Each
// byte value is taken to follow the one before as in a chain of one step,
// its odds learnt from the rest of the data (the run left out, one added to
// every count): how often the value occurs, and how often it follows
// itself. A run is improbable where the expected number of such runs
// anywhere in the data is below 2^-32. Random data has a run of 16 zeros
// with odds of about 2^-107 per MiB; text and executables, whose zeros and
// spaces come in runs, have runs of them so long with odds far above the
// bound, and text without a zero byte at all is not vouched against either
// (one run there is 2^-15 by the rule). Memory: at most 4,096 runs of 16
// bytes or more are kept, and 256 taken.
class RepeatedByteRuns {
public:
    // count_values false: add() leaves out the count of each byte value,
    // which only the odds of a run shorter than 64 bytes need, so that a
    // scan finding none skips it; where needs_value_counts() then says one
    // is kept, the data's values are to be counted in (count_values,
    // add_value_counts) before located() is asked.
    explicit RepeatedByteRuns(bool count_values = true) : counting_(count_values) {}

    // The next bytes of the data, from offset at of it; a run does not go
    // on across a gap between calls.
    void add(std::uint64_t at, std::string_view bytes);
    // Whether a run shorter than 64 bytes is kept, whose odds need the
    // count of each byte value.
    bool needs_value_counts() const;
    // Counts the values of bytes of the data in, as add does when counting;
    // and takes in the values another counted.
    void count_values(std::string_view bytes);
    void add_value_counts(const RepeatedByteRuns& counted);
    // The runs taken for damage, in order.
    std::vector<OutputRun> located() const;
    // Takes in what next saw of the bytes after these, as if this had seen
    // them too: pieces of the data scanned apart, joined in order.
    void append(RepeatedByteRuns&& next);

private:
    void end_run();

    bool counting_ = true;
    std::array<std::uint64_t, 256> count_{};    // bytes of each value
    std::array<std::uint64_t, 256> repeats_{};  // bytes of each value that follow one of it
    std::uint64_t total_ = 0;
    std::vector<OutputRun> runs_;  // of 16 bytes or more
    OutputRun current_;
    bool started_ = false;
    OutputRun lead_;  // the first run, once it has ended
    bool lead_ended_ = false;
};

// The runs RepeatedByteRuns takes for damage in [offset, offset + size) of
// source, in order: in a stored entry whose CRC-32 fails, its damage.
std::vector<OutputRun> repeated_byte_runs(const ByteSource& source, std::uint64_t offset,
                                          std::uint64_t size);

// The single flipped bit in [lowest, highest) of deflate data whose flip back
// makes the stream decode to the recorded CRC-32 and size, the candidates
// tried from the highest down; each is decoded from the latest of starts at
// or before it. nullopt when none is found within the budget.
std::optional<std::uint64_t> find_deflate_flip(BitInflater& inflater, Budget& budget,
                                               const Entry& entry, std::uint64_t end_bit,
                                               const std::array<BlockStart, 2>& starts,
                                               std::uint64_t lowest, std::uint64_t highest);

// The bytes of the block starting at header_bit and ending by end_bit, with
// room for a header running past a false end; the bit of the header in them
// is header_bit - first * 8.
std::string block_bytes(const ByteSource& source, const Entry& entry, std::uint64_t header_bit,
                        std::uint64_t end_bit, std::uint64_t data_size, std::uint64_t& first);

// What a writer's regular block structure says of a deflate stream inflate
// ran through. zlib ends a block when its symbol buffer is full, so all its
// blocks but the last hold the same count of symbols (16,383 at the default
// memLevel). Info-ZIP's deflate ends one when its buffer is full (32,767
// symbols) or, looking every 4,096 symbols, when ending there pays, which
// it only does where under half the symbols are matches: every block but
// the last holds 32,767 symbols or a whole 4,096s below that with fewer
// matches than literals (measured without an exception over 144 streams of
// zip 3.0 -1, -6 and -9 on text, code and executables). A block holding
// another count is where the damage is.
struct IrregularBlocks {
    std::uint64_t regular_count = 0;  // the count most blocks hold
    bool one_count = false;           // regular is that count alone
    // Whether the blocks show the writer's rule; if not, both rules are
    // taken as regular.
    bool shown = false;
    std::uint64_t largest_regular = 0;  // the largest regular count seen
    std::vector<std::size_t> damaged;   // indexes into the block starts, in order
    // Each block's symbols; 0 for a stored block, and for a Huffman block
    // whose symbols do not decode, which is counted damaged.
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> match_counts;  // of each block's symbols, the matches

    // Whether a block of count symbols, matches of them matches, is as the
    // writer ends them (matches left 0: as far as its count tells).
    bool regular(std::uint64_t count, std::uint64_t matches = 0) const;
    // The rule shown is zlib's: one count in every block but the last.
    bool one_count_rule() const;
    // Whether the rule shown vouches for the blocks it explains: damage
    // inflate runs through decodes its garbage into a count of symbols near
    // the block's own, yet seldom the very count (about one in several
    // hundred, for zlib's one count and Info-ZIP's few alike), so the
    // blocks the rule explains are taken as sound; under Info-ZIP's rule
    // not where the first block is irregular.
    bool vouches() const;
};

inline constexpr std::uint64_t ZLIB_FULL_BLOCK = 16383;
inline constexpr std::uint64_t INFO_ZIP_FLUSH_STEP = 4096;
inline constexpr std::uint64_t INFO_ZIP_FULL_BLOCK = 32767;

// The symbol counts of the blocks starting at starts (the first
// decoding's, from bit 0, in order; the last ends at end_bit) and those of
// them a writer's rule does not explain. The rule is shown where two thirds
// of the Huffman blocks but the last, and two at least, follow it (two
// blocks of another writer seldom hold the same count of thousands, or a
// multiple of 4,096); where it is not, a block that follows neither zlib's
// nor Info-ZIP's rule is still counted damaged, which only claims less.
// With ends_stream false the last block is held to the rule too: the
// blocks are those before a failure. nullopt where there are no blocks or
// the budget is spent. Decodes the symbols once, paid from budget.
std::optional<IrregularBlocks> irregular_blocks(const ByteSource& source, const Entry& entry,
                                                const std::vector<BlockStart>& starts,
                                                std::uint64_t end_bit, Budget& budget,
                                                bool ends_stream = true);

// The runs RepeatedByteRuns takes for damage inside the data of the stored
// blocks among starts (the first decoding's, from bit 0, with the output
// before each), learnt from the stored blocks' data: in an entry whose
// CRC-32 fails, where its damage lies, as in a stored entry. Empty where
// none is, or where a Huffman block starts within 32 KiB of output after
// one: its copies could reach the damage.
std::vector<OutputRun> stored_block_runs(const ByteSource& source, const Entry& entry,
                                         const std::vector<BlockStart>& starts,
                                         std::uint64_t end_bit);

}  // namespace zip_repair::detail

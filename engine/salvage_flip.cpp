#include "salvage_flip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "deflate_blocks.h"
#include "salvage_crc.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
// Symbols a retried flip may take to fall back into step.
constexpr std::size_t MAX_STEPS_TO_SYNC = 64;
// Blocks whose history the search keeps at once, 32 KiB each.
constexpr std::size_t MAX_BLOCKS_SEARCHED = 256;
// The sweep's ring: the window before its point and one step of the sweep.
constexpr std::uint64_t RING = std::uint64_t{1} << 17;
constexpr std::uint64_t SWEEP_STEP = std::uint64_t{1} << 16;
// The largest block the search takes apart, in data and in output: a
// writer's blocks hold at most 32,767 symbols.
constexpr std::uint64_t MAX_BLOCK_DATA = 8 << 20;
constexpr std::uint64_t MAX_BLOCK_OUTPUT = 32 << 20;
// The most bytes one symbol gives.
constexpr std::uint64_t LONGEST_MATCH = 258;
// The most bits a symbol takes: a 15-bit code and 5 extra bits, a 15-bit
// distance code and 13 extra bits.
constexpr std::uint64_t LONGEST_SYMBOL = 48;
// Symbols a retry that got past a failure is decoded on for, to its
// block's end: more than a writer's block holds.
constexpr std::uint64_t MAX_SYMBOLS_PAST_FAILURE = 1 << 16;
// The most compressed bytes read whole to tell what size a stream inflate
// failed on early would give.
constexpr std::uint64_t MAX_STREAM_WALKED = 64 << 20;
// Work paid for one symbol decoded, in the budget's bits.
constexpr std::uint64_t SYMBOL_WORK = 32;
// x^0 in the reflected form: the CRC-32 weight of a message's last byte.
constexpr std::uint32_t LAST_BYTE_FACTOR = 1u << 31;

// factor * x^8: the weight of the byte before, walking a message backward.
std::uint32_t one_byte_more(std::uint32_t factor) {
    static const z_crc_t* const table = get_crc_table();
    return static_cast<std::uint32_t>(table[factor & 0xFF]) ^ (factor >> 8);
}

// Output bytes [output, output + length) and where they come from: a
// literal (or stored) run, or a match copying from distance back.
struct Run {
    std::uint64_t output = 0;
    std::uint32_t length = 0;
    std::uint16_t distance = 0;  // 0: literal bytes
};

// For each byte p of the 32 KiB before a point of the damaged output, the
// sum of the CRC-32 weights (x^(8 * bytes after it)) of every byte at or
// after the point whose value is p's: copied from p, directly or through
// copies of copies that all lie past the point. Changing p's value by c
// while the symbols from the point on stay as they are changes the CRC-32
// of the output from the point on by crc32_change(c, weight(p)). The point
// moves backward only, over runs given in order.
class CopyWeights {
public:
    explicit CopyWeights(std::uint64_t size) : point_(size), weights_(RING, 0) {}

    // From now on, also keeps the sums of the weights by the difference
    // between each byte's value and the value shift bytes further on, the
    // values being output's from start on (0 outside it).
    void watch(std::string_view output, std::uint64_t start, std::int64_t shift) {
        output_ = output;
        output_start_ = start;
        shift_ = shift;
        watching_ = true;
        sums_.fill(0);
        for (std::uint64_t at = point_ - std::min<std::uint64_t>(point_, DEFLATE_WINDOW);
             at < point_; ++at) {
            sums_[difference(at)] ^= weight(at);
        }
    }
    void unwatch() { watching_ = false; }
    const std::array<std::uint32_t, 256>& sums() const { return sums_; }
    std::uint8_t difference(std::uint64_t at) const {
        return static_cast<std::uint8_t>(
            value(at) ^ value(static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + shift_)));
    }

    std::uint64_t point() const { return point_; }
    std::uint32_t weight(std::uint64_t at) const { return weights_[at & (RING - 1)]; }
    // The weight of the byte just before the point itself.
    std::uint32_t factor_before() const { return factor_before_; }

    // Moves the point back to to; runs covers the bytes from to to the
    // point, the first run holding to. False where a run copies from before
    // the output's start (not a stream inflate ran through).
    bool move_back(std::uint64_t to, const std::vector<Run>& runs) {
        while (point_ > to) {
            const std::uint64_t low = std::max(to, point_ - std::min(point_, SWEEP_STEP));
            // Where each byte of [low, point) takes its value from before
            // low, if it does: a copy's source, traced through copies.
            roots_.resize(static_cast<std::size_t>(point_ - low));
            auto run =
                std::upper_bound(runs.begin(), runs.end(), low,
                                 [](std::uint64_t at, const Run& r) { return at < r.output; });
            if (run == runs.begin()) {
                return false;
            }
            --run;
            for (std::uint64_t at = low; at < point_; ++at) {
                while (at >= run->output + run->length) {
                    ++run;
                }
                std::int64_t root = -1;
                if (run->distance != 0) {
                    if (run->distance > at) {
                        return false;
                    }
                    const std::uint64_t from = at - run->distance;
                    root = from < low ? static_cast<std::int64_t>(from)
                                      : roots_[static_cast<std::size_t>(from - low)];
                }
                roots_[static_cast<std::size_t>(at - low)] = root;
            }
            for (std::uint64_t at = point_; at-- > low;) {
                std::uint32_t& own = weights_[at & (RING - 1)];
                const std::uint32_t weight = own ^ factor_before_;
                if (watching_) {
                    sums_[difference(at)] ^= own;
                }
                own = 0;
                factor_before_ = one_byte_more(factor_before_);
                const std::int64_t root = roots_[static_cast<std::size_t>(at - low)];
                if (root >= 0) {
                    const auto from = static_cast<std::uint64_t>(root);
                    weights_[from & (RING - 1)] ^= weight;
                    if (watching_) {
                        sums_[difference(from)] ^= weight;
                    }
                }
            }
            point_ = low;
        }
        return true;
    }

private:
    std::uint8_t value(std::uint64_t at) const {
        return at >= output_start_ && at - output_start_ < output_.size()
                   ? static_cast<std::uint8_t>(
                         output_[static_cast<std::size_t>(at - output_start_)])
                   : 0;
    }

    std::uint64_t point_;
    std::uint32_t factor_before_ = LAST_BYTE_FACTOR;
    std::vector<std::uint32_t> weights_;
    std::vector<std::int64_t> roots_;
    bool watching_ = false;
    std::string_view output_;
    std::uint64_t output_start_ = 0;
    std::int64_t shift_ = 0;
    std::array<std::uint32_t, 256> sums_{};
};

// What xoring bytes with a change changes the CRC-32 by is linear in the
// change: the sum over its bits of crc32_change(1 << bit, the factors of the
// bytes with that bit set), each looked up a byte of the factors at a time.
class BitChanges {
public:
    BitChanges() {
        for (unsigned bit = 0; bit < 8; ++bit) {
            for (unsigned byte = 0; byte < 4; ++byte) {
                std::uint32_t* row = &table_[(bit * 4 + byte) * 256];
                for (unsigned value = 1; value < 256; ++value) {
                    const auto low = static_cast<unsigned>(std::countr_zero(value));
                    row[value] =
                        row[value & (value - 1)] ^
                        crc32_change(static_cast<std::uint8_t>(1u << bit), 1u << (8 * byte + low));
                }
            }
        }
    }

    // factors[bit]: the sum of the factors of the bytes whose change has
    // that bit set.
    std::uint32_t operator()(const std::array<std::uint32_t, 8>& factors) const {
        std::uint32_t change = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            const std::uint32_t* rows = &table_[bit * 4 * 256];
            const std::uint32_t f = factors[bit];
            change ^= rows[f & 0xFF] ^ rows[256 + ((f >> 8) & 0xFF)] ^
                      rows[512 + ((f >> 16) & 0xFF)] ^ rows[768 + (f >> 24)];
        }
        return change;
    }

private:
    std::array<std::uint32_t, 8 * 4 * 256> table_{};
};

const BitChanges& bit_changes() {
    static const BitChanges table;
    return table;
}

// Adds bytes changed by change whose factors sum to factors to by_bit.
void add_change(std::array<std::uint32_t, 8>& by_bit, std::uint8_t change, std::uint32_t factors) {
    for (unsigned bit = 0; bit < 8; ++bit) {
        by_bit[bit] ^= factors & (0u - ((change >> bit) & 1u));
    }
}

// The sum of crc32_change(v, sums[v]) over every byte value v.
std::uint32_t change_of_sums(const std::array<std::uint32_t, 256>& sums) {
    std::array<std::uint32_t, 8> by_bit{};
    for (unsigned value = 1; value < 256; ++value) {
        add_change(by_bit, static_cast<std::uint8_t>(value), sums[value]);
    }
    return bit_changes()(by_bit);
}

// Whether blocks' writer ends a block of count symbols: unless the blocks
// follow zlib's rule, Info-ZIP's full buffers of 32,767 symbols and its
// multiples of 4,096 too.
bool explained(const IrregularBlocks& blocks, std::uint64_t count) {
    return blocks.regular(count) ||
           (!blocks.one_count_rule() &&
            (count % INFO_ZIP_FLUSH_STEP == 0 || count == INFO_ZIP_FULL_BLOCK));
}

// One block of the damaged stream taken apart: where its output runs come
// from and, for a Huffman block, its symbols.
struct BlockParts {
    std::string bytes;        // from the byte of its header on
    std::uint64_t first = 0;  // that byte
    HuffmanBlock codes;
    bool huffman = false;
    std::vector<HuffmanBlock::SymbolStart> symbols;  // bits relative to bytes
    std::vector<std::uint64_t> symbol_output;        // output before each symbol, from the block's
    std::vector<Run> runs;
};

// Takes block j of decoded apart; false where its symbols do not give its
// output's length.
bool take_apart(const ByteSource& source, const Entry& entry, const DecodedThrough& decoded,
                std::size_t j, BlockParts& parts) {
    const bool last = j + 1 == decoded.starts.size();
    const std::uint64_t header = decoded.starts[j].bit;
    const std::uint64_t end = last ? decoded.end_bit : decoded.starts[j + 1].bit;
    const std::uint64_t output = decoded.starts[j].output;
    const std::uint64_t length = (last ? decoded.size : decoded.starts[j + 1].output) - output;
    if (end - header > 8 * MAX_BLOCK_DATA || length > MAX_BLOCK_OUTPUT) {
        return false;  // no writer's block; not held in memory
    }
    parts.bytes = block_bytes(source, entry, header, end, decoded.end_bit / 8, parts.first);
    parts.runs.clear();
    parts.symbols.clear();
    parts.symbol_output.clear();
    const std::uint64_t at = header - parts.first * 8;
    const auto byte = [&](std::uint64_t i) {
        return i < parts.bytes.size()
                   ? static_cast<unsigned>(static_cast<unsigned char>(parts.bytes[i]))
                   : 0u;
    };
    const unsigned type = ((byte(at / 8) | byte(at / 8 + 1) << 8) >> (at % 8 + 1)) & 3;
    parts.huffman = type != 0;
    if (!parts.huffman) {
        parts.runs.push_back({output, static_cast<std::uint32_t>(length), 0});
        return length <= UINT32_MAX;
    }
    if (!parts.codes.read(parts.bytes, at) || !parts.codes.symbols(parts.symbols)) {
        return false;
    }
    std::uint64_t made = 0;
    for (const HuffmanBlock::SymbolStart& symbol : parts.symbols) {
        parts.symbol_output.push_back(made);
        if (symbol.length > 0) {
            parts.runs.push_back({output + made, symbol.length, symbol.distance});
        }
        made += symbol.length;
    }
    return made == length;
}

// A retried flip that fell back into step: symbols [first, met) of the
// damaged decoding are symbols [symbols_at, symbols_at + count) of the pool.
struct Retry {
    std::uint64_t flip = 0;  // in bits of the block's bytes
    std::uint32_t first = 0;
    std::uint32_t met = 0;
    std::uint32_t symbols_at = 0;
    std::uint32_t count = 0;
};

// What the search holds for one entry.
class FlipSearch {
public:
    FlipSearch(const ByteSource& source, const Entry& entry, const DecodedThrough& decoded,
               const IrregularBlocks* blocks, Budget& budget)
        : source_(source),
          entry_(entry),
          decoded_(decoded),
          blocks_(blocks),
          budget_(budget),
          size_change_(static_cast<std::int64_t>(entry.uncompressed_size) -
                       static_cast<std::int64_t>(decoded.size)),
          weights_(decoded.size) {}

    std::optional<std::uint64_t> run(std::vector<std::size_t> search);

private:
    // The history and CRC-32 before each block searched, from one decoding.
    bool read_histories(const std::vector<std::size_t>& search);
    // The retries of block j's bits that pass the size and count tests.
    void retry_bits(std::size_t j, const BlockParts& parts);
    // Whether retry, its point of meeting reached by the sweep, gives the
    // recorded CRC-32.
    bool gives_recorded_crc(const Retry& retry, const BlockParts& parts,
                            std::uint64_t block_output);
    // Block j's retries, the sweep moved back to its start; stopped_ set
    // where the search must end without a flip.
    std::optional<std::uint64_t> search_block(BitInflater& inflater, BlockParts& parts,
                                              std::size_t j);

    const ByteSource& source_;
    const Entry& entry_;
    const DecodedThrough& decoded_;
    const IrregularBlocks* blocks_;
    Budget& budget_;
    const std::int64_t size_change_;
    CopyWeights weights_;
    std::map<std::size_t, std::pair<std::string, std::uint32_t>> histories_;  // window, CRC-32
    std::vector<Retry> retries_;
    std::vector<HuffmanBlock::Symbol> pool_;
    // The damaged output of the block searched, after its history.
    std::string output_;
    std::uint64_t output_start_ = 0;  // the output offset of output_[0]
    std::string changed_;             // a retry's output in place of the symbols it replaced
    std::vector<std::uint32_t> symbol_crcs_;  // the output's CRC-32 before each symbol of the block
    bool stopped_ = false;
};

bool FlipSearch::read_histories(const std::vector<std::size_t>& search) {
    BitInflater inflater(source_, entry_.data_offset, decoded_.end_bit / 8);
    inflater.start(0, {}, decoded_.end_bit);
    std::string buffer(CHUNK, '\0');
    std::uint32_t crc = crc32_start();
    std::size_t block = 0;
    auto next = search.begin();
    while (next != search.end()) {
        if (*next == block) {
            histories_[block] = {inflater.window(), crc};
            ++next;
            continue;
        }
        std::size_t produced = 0;
        const auto event = inflater.next(buffer, produced);
        crc = crc32_update(crc, {buffer.data(), produced});
        if (event == BitInflater::Event::block_end) {
            ++block;
            if (block >= decoded_.starts.size() || decoded_.starts[block].bit != inflater.bit()) {
                return false;
            }
        } else if (event != BitInflater::Event::output_full) {
            return false;
        }
    }
    return budget_.spend(decoded_.end_bit + 8 * inflater.output());
}

void FlipSearch::retry_bits(std::size_t j, const BlockParts& parts) {
    retries_.clear();
    pool_.clear();
    const std::vector<HuffmanBlock::SymbolStart>& symbols = parts.symbols;
    const bool last = j + 1 == decoded_.starts.size();
    const auto count = static_cast<std::int64_t>(symbols.size() - 1);
    const bool count_explained =
        blocks_ != nullptr && (last ? static_cast<std::uint64_t>(count) <= blocks_->largest_regular
                                    : explained(*blocks_, static_cast<std::uint64_t>(count)));
    std::uint64_t steps_taken = 0;
    std::vector<HuffmanBlock::Symbol> retried;
    for (std::size_t s = 0; s + 1 < symbols.size(); ++s) {
        if (!budget_.spend(SYMBOL_WORK * steps_taken)) {
            return;
        }
        steps_taken = 0;
        for (std::uint64_t flip = symbols[s].bit; flip < symbols[s + 1].bit; ++flip) {
            // Decoded from symbol s with the flip until a symbol starts
            // where one of the damaged decoding does, past the flip.
            retried.clear();
            std::uint64_t bit = symbols[s].bit;
            std::size_t t = s;
            std::int64_t new_output = 0;
            std::int64_t old_output = 0;
            bool in_step = false;
            for (std::size_t steps = 0; steps < MAX_STEPS_TO_SYNC; ++steps) {
                ++steps_taken;
                const HuffmanBlock::Symbol symbol = parts.codes.decode(bit, flip);
                if (!symbol.valid || symbol.end_of_block) {
                    break;
                }
                retried.push_back(symbol);
                new_output += symbol.length;
                bit = symbol.end_bit;
                while (t < symbols.size() && symbols[t].bit < bit) {
                    old_output += symbols[t].length;
                    ++t;
                }
                if (t < symbols.size() && symbols[t].bit == bit) {
                    in_step = true;
                    break;
                }
            }
            if (!in_step || new_output - old_output != size_change_) {
                continue;
            }
            const std::int64_t new_count = count + static_cast<std::int64_t>(retried.size()) -
                                           static_cast<std::int64_t>(t - s);
            // A count the writer's rule explains it may change only to
            // another the rule explains. One the rule does not explain may
            // be the flip's doing or the writer's (Info-ZIP ends its first
            // block early where that pays): nothing is told by it.
            if (blocks_ != nullptr && new_count != count && count_explained &&
                (last ? static_cast<std::uint64_t>(new_count) > blocks_->largest_regular
                      : !explained(*blocks_, static_cast<std::uint64_t>(new_count)))) {
                continue;
            }
            retries_.push_back({flip, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(t),
                                static_cast<std::uint32_t>(pool_.size()),
                                static_cast<std::uint32_t>(retried.size())});
            pool_.insert(pool_.end(), retried.begin(), retried.end());
        }
    }
    budget_.spend(SYMBOL_WORK * steps_taken);
}

bool FlipSearch::gives_recorded_crc(const Retry& retry, const BlockParts& parts,
                                    std::uint64_t block_output) {
    const std::uint64_t from = block_output + parts.symbol_output[retry.first];  // a
    const std::uint64_t met = block_output + parts.symbol_output[retry.met];     // b
    const auto damaged = [&](std::uint64_t at) -> int {
        return at < output_start_ || at - output_start_ >= output_.size()
                   ? -1
                   : static_cast<unsigned char>(
                         output_[static_cast<std::size_t>(at - output_start_)]);
    };
    // The retry's own output, copying from the damaged output before it
    // (the same as the true one: the flip is the only damage) and from
    // itself.
    changed_.clear();
    for (std::uint32_t k = 0; k < retry.count; ++k) {
        const HuffmanBlock::Symbol& symbol = pool_[retry.symbols_at + k];
        if (symbol.distance == 0) {
            changed_ += static_cast<char>(symbol.literal);
            continue;
        }
        for (std::uint16_t i = 0; i < symbol.length; ++i) {
            const std::uint64_t at = from + changed_.size();
            if (symbol.distance > at) {
                return false;
            }
            const std::uint64_t source = at - symbol.distance;
            const int value =
                source >= from
                    ? static_cast<unsigned char>(changed_[static_cast<std::size_t>(source - from)])
                    : damaged(source);
            if (value < 0) {
                return false;
            }
            changed_ += static_cast<char>(value);
        }
    }
    const std::uint64_t window_start = met - std::min<std::uint64_t>(met, DEFLATE_WINDOW);
    if (size_change_ == 0) {
        // Same length: only the bytes it changed, and what copies them past
        // the meeting point, change the CRC-32.
        const std::uint32_t syndrome = decoded_.crc ^ entry_.crc32;
        std::array<std::uint32_t, 8> by_bit{};
        std::uint32_t factor = weights_.factor_before();
        for (std::uint64_t at = met; at-- > from;) {
            const auto value =
                static_cast<unsigned char>(changed_[static_cast<std::size_t>(at - from)]);
            const int old_value = damaged(at);
            if (old_value < 0) {
                return false;
            }
            const auto difference = static_cast<std::uint8_t>(value ^ old_value);
            if (difference != 0) {
                add_change(by_bit, difference, factor ^ weights_.weight(at));
            }
            factor = one_byte_more(factor);
        }
        budget_.spend(8 * (met - from));
        return bit_changes()(by_bit) == syndrome;
    }
    // Another length: every byte of the window that the output past the
    // meeting point copies sits size_change further on in the corrected
    // output. The sums kept while sweeping weigh the damaged output shifted
    // so; the bytes whose shifted place holds the retry's own output are
    // weighed again here.
    std::array<std::uint32_t, 256> sums{};
    const bool kept = static_cast<std::int64_t>(window_start) + size_change_ >=
                      static_cast<std::int64_t>(output_start_);
    const std::int64_t retry_from = static_cast<std::int64_t>(from) - size_change_;
    const std::uint64_t own_from =
        kept ? std::max<std::uint64_t>(
                   window_start, static_cast<std::uint64_t>(std::max<std::int64_t>(retry_from, 0)))
             : window_start;
    if (kept) {
        sums = weights_.sums();
    }
    budget_.spend(8 * (met - own_from));
    for (std::uint64_t at = own_from; at < met; ++at) {
        const std::uint32_t weight = weights_.weight(at);
        if (weight == 0) {
            continue;
        }
        const std::int64_t there = static_cast<std::int64_t>(at) + size_change_;
        if (there < 0) {
            return false;  // the corrected stream would copy from before its start
        }
        const auto corrected_at = static_cast<std::uint64_t>(there);
        const int value = corrected_at < from
                              ? damaged(corrected_at)
                              : static_cast<unsigned char>(
                                    changed_[static_cast<std::size_t>(corrected_at - from)]);
        const int old_value = damaged(at);
        if (value < 0 || old_value < 0) {
            return false;
        }
        if (kept) {
            sums[weights_.difference(at)] ^= weight;
        }
        sums[static_cast<std::size_t>(value ^ old_value)] ^= weight;
    }
    // The whole from the CRC-32s before the retry and at the meeting point:
    // the damaged output's rest, changed as the window's bytes change it.
    const std::uint32_t rest_factor = weights_.factor_before();  // x^(8 * bytes from met on)
    const std::uint32_t crc_from = symbol_crcs_[retry.first];
    const std::uint32_t crc_met = symbol_crcs_[retry.met];
    const std::uint32_t tail =
        crc32_after_zeros(crc_met, rest_factor) ^ decoded_.crc ^ change_of_sums(sums);
    const std::uint32_t head = crc32_update(crc_from, changed_);
    return (crc32_after_zeros(head, rest_factor) ^ tail) == entry_.crc32;
}

std::optional<std::uint64_t> FlipSearch::run(std::vector<std::size_t> search) {
    std::sort(search.begin(), search.end());
    search.erase(std::unique(search.begin(), search.end()), search.end());
    if (search.empty() || search.back() >= decoded_.starts.size()) {
        return std::nullopt;
    }
    BitInflater inflater(source_, entry_.data_offset, decoded_.end_bit / 8);
    BlockParts parts;
    // Backward over the blocks from the last, the sweep passing every one;
    // the histories of the blocks searched read a group at a time, the
    // latest group first, each by one decoding from the start.
    std::size_t next = decoded_.starts.size();  // the block after the next one swept
    for (std::size_t group_end = search.size(); group_end > 0;) {
        const std::size_t group_begin = group_end - std::min(group_end, MAX_BLOCKS_SEARCHED);
        histories_.clear();
        if (!read_histories({search.begin() + static_cast<std::ptrdiff_t>(group_begin),
                             search.begin() + static_cast<std::ptrdiff_t>(group_end)})) {
            return std::nullopt;
        }
        while (next > search[group_begin]) {
            const std::size_t j = --next;
            if (const auto flip = search_block(inflater, parts, j)) {
                return flip;
            }
            if (stopped_) {
                return std::nullopt;
            }
        }
        group_end = group_begin;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> FlipSearch::search_block(BitInflater& inflater, BlockParts& parts,
                                                      std::size_t j) {
    stopped_ = true;
    if (budget_.exhausted() || !take_apart(source_, entry_, decoded_, j, parts)) {
        return std::nullopt;
    }
    const std::uint64_t block_output = decoded_.starts[j].output;
    const auto history = histories_.find(j);
    if (history != histories_.end() && parts.huffman) {
        retry_bits(j, parts);
        if (budget_.exhausted()) {
            return std::nullopt;
        }
        const auto& [window, block_crc] = history->second;
        output_ = window;
        output_start_ = block_output - window.size();
        const std::uint64_t length = weights_.point() - block_output;
        output_.resize(window.size() + static_cast<std::size_t>(length));
        inflater.start(decoded_.starts[j].bit, window, decoded_.end_bit);
        bool ended = false;
        if (decode_into(inflater, std::span<char>(output_).subspan(window.size()), ended) !=
                length ||
            !budget_.spend(8 * length)) {
            return std::nullopt;
        }
        symbol_crcs_.clear();
        std::uint32_t crc = block_crc;
        for (std::size_t k = 0; k < parts.symbols.size(); ++k) {
            symbol_crcs_.push_back(crc);
            crc = crc32_update(crc,
                               std::string_view(output_).substr(
                                   window.size() + static_cast<std::size_t>(parts.symbol_output[k]),
                                   parts.symbols[k].length));
        }
        if (size_change_ != 0) {
            weights_.watch(output_, output_start_, size_change_);
        }
        // From the latest meeting point back, so that the sweep only
        // moves backward.
        std::stable_sort(retries_.begin(), retries_.end(),
                         [](const Retry& a, const Retry& b) { return a.met > b.met; });
        for (const Retry& retry : retries_) {
            if (!weights_.move_back(block_output + parts.symbol_output[retry.met], parts.runs)) {
                return std::nullopt;
            }
            if (gives_recorded_crc(retry, parts, block_output)) {
                return parts.first * 8 + retry.flip;
            }
            if (budget_.exhausted()) {
                return std::nullopt;
            }
        }
    }
    weights_.unwatch();
    const std::uint64_t swept = weights_.point() - block_output;
    if (!weights_.move_back(block_output, parts.runs) || !budget_.spend(8 * swept)) {
        return std::nullopt;
    }
    stopped_ = false;
    return std::nullopt;
}

// Whether a block whose symbols decode validly (64 of them, or to its end)
// or a stored block starts at bit of bytes, or (data_ends: bytes end where
// the data does) the data ends there: where a retry ended its block.
bool block_follows(std::string_view bytes, std::uint64_t bit, bool data_ends) {
    if (data_ends && bit <= 8 * bytes.size() && 8 * bytes.size() - bit < 8) {
        return true;  // the last block, ending the data
    }
    HuffmanBlock next;
    if (!next.read(bytes, bit)) {
        return could_be_block_header(bytes, bit);
    }
    std::vector<HuffmanBlock::SymbolStart> symbols;
    return next.symbols(symbols) || symbols.size() >= MAX_STEPS_TO_SYNC;
}

// How the damaged decoding of a block stopped: at the last of its symbol
// starts, an invalid code, a false block end or a match that reaches back
// before the output's start (too_far: distance from output).
struct DamagedEnd {
    bool too_far = false;
    std::size_t symbol = 0;    // with too_far: the match's index among the symbols
    std::uint64_t output = 0;  // before it
    std::uint16_t distance = 0;
    // With too_far: what a retry back in step must add to the output, where
    // the symbols from the block on are known to give the rest; INT64_MAX
    // where they are not.
    std::int64_t change = INT64_MAX;
    // With change known: the block's count of symbols as the damaged data
    // decodes, and the count every block after it but the last holds where
    // they hold one (two blocks at least, as zlib fills them), which the
    // retry must leave the block; 0 where they do not.
    std::uint64_t block_count = 0;
    std::uint64_t regular_count = 0;
};

// The blocks of a stream walked by their symbols, from a block header on.
struct BlockWalk {
    std::uint64_t size = 0;  // the bytes their symbols give
    std::uint64_t symbols = 0;
    // The walk reached a block header at or past the bit it was to stop at,
    // or the end of the last block; else the bytes ended first.
    bool reached = false;
    bool last = false;  // it ended at the last block's end
};

// The blocks from the block header at header_bit (in bits of bytes) on,
// until the last block's end or a block header at or past stop_bit, matches
// that reach before the start taken as they come; nullopt where a block
// does not decode (a stored block's length and its complement disagree).
std::optional<BlockWalk> walk_blocks(std::string_view bytes, std::uint64_t header_bit,
                                     std::uint64_t stop_bit = UINT64_MAX,
                                     std::vector<std::uint64_t>* counts = nullptr) {
    BlockWalk walk;
    std::vector<HuffmanBlock::SymbolStart> symbols;
    const auto byte = [&](std::uint64_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
    };
    for (std::uint64_t bit = header_bit;;) {
        if (bit >= stop_bit) {
            walk.reached = true;
            return walk;
        }
        if (bit + 3 > 8 * bytes.size()) {
            return walk;
        }
        const unsigned head =
            (byte(bit / 8) | (bit / 8 + 1 < bytes.size() ? byte(bit / 8 + 1) << 8 : 0)) >>
            (bit % 8);
        const bool last = (head & 1) != 0;
        if (((head >> 1) & 3) == 0) {
            const std::uint64_t at = (bit + 3 + 7) / 8;
            if (at + 4 > bytes.size()) {
                return walk;
            }
            const unsigned length = byte(at) | byte(at + 1) << 8;
            if ((length ^ (byte(at + 2) | byte(at + 3) << 8)) != 0xFFFF) {
                return std::nullopt;
            }
            walk.size += length;
            bit = (at + 4 + length) * 8;
            if (counts != nullptr) {
                counts->push_back(0);
            }
        } else {
            HuffmanBlock block;
            if (!block.read(bytes, bit)) {
                return std::nullopt;
            }
            const bool decoded = block.symbols(symbols);
            walk.symbols += symbols.size();
            if (!decoded) {
                // Where the bytes end inside it, nothing is told.
                if (!symbols.empty() &&
                    block.decode(symbols.back().bit).end_bit + LONGEST_SYMBOL > 8 * bytes.size()) {
                    return walk;
                }
                return std::nullopt;
            }
            for (const HuffmanBlock::SymbolStart& symbol : symbols) {
                walk.size += symbol.length;
            }
            bit = block.decode(symbols.back().bit).end_bit;
            if (counts != nullptr) {
                counts->push_back(symbols.size() - 1);  // the end-of-block code is no symbol
            }
        }
        if (last) {
            walk.reached = walk.last = true;
            return walk;
        }
    }
}

// Whether the retry of flip from symbol s of a block whose damaged decoding
// gave symbols may get past where that decoding stopped: it ends its block
// where another block follows and ends_well(the bit after its end, the
// output before it) says the rest bears it out, or decodes past every damaged symbol start
// without coming back into step and on for MAX_STEPS_TO_SYNC symbols more,
// or comes back into step with output enough more for the match that
// reached too far.
bool may_get_past(const HuffmanBlock& codes, std::string_view bytes, bool data_ends,
                  const std::vector<HuffmanBlock::SymbolStart>& symbols, const DamagedEnd& end,
                  std::size_t s, std::uint64_t output, std::uint64_t flip,
                  const std::function<bool(std::uint64_t, std::uint64_t)>& ends_well,
                  std::uint64_t& steps_taken) {
    std::uint64_t bit = symbols[s].bit;
    std::size_t t = s;
    std::int64_t change = 0;  // output of the retry less that of the symbols it replaced
    std::size_t beyond = 0;
    for (std::size_t steps = 0; steps < 2 * MAX_STEPS_TO_SYNC; ++steps) {
        ++steps_taken;
        const HuffmanBlock::Symbol symbol = codes.decode(bit, flip);
        if (!symbol.valid || symbol.distance > output) {
            return false;
        }
        if (symbol.end_of_block) {
            return block_follows(bytes, symbol.end_bit, data_ends) &&
                   ends_well(symbol.end_bit, output);
        }
        output += symbol.length;
        change += symbol.length;
        bit = symbol.end_bit;
        while (t < symbols.size() && symbols[t].bit < bit) {
            change -= symbols[t].length;
            ++t;
        }
        if (t < symbols.size() && symbols[t].bit == bit) {
            // In step: it stops where the damaged decoding did, unless that
            // was a match reaching before the start that it now reaches.
            if (!end.too_far) {
                return false;
            }
            const bool reaches =
                t > end.symbol ||
                (change > 0 && end.output + static_cast<std::uint64_t>(change) >= end.distance);
            const auto count = static_cast<std::int64_t>(end.block_count + steps + 1) -
                               static_cast<std::int64_t>(t - s);
            return reaches && (end.change == INT64_MAX || change == end.change) &&
                   (end.regular_count == 0 ||
                    count == static_cast<std::int64_t>(end.regular_count));
        }
        if (t == symbols.size() && ++beyond == MAX_STEPS_TO_SYNC) {
            // Past the failure: on to its block's end, which another block
            // must follow (or to the end of the bytes read), and the rest
            // bear out. Where the code is complete, as in a block of
            // binary data, nearly any bits decode, so that a block runs on
            // for long whatever was flipped: what tells is the size it
            // makes, and past a writer's longest block it is taken as is.
            for (std::uint64_t more = 0; more < MAX_SYMBOLS_PAST_FAILURE; ++more) {
                ++steps_taken;
                const HuffmanBlock::Symbol next = codes.decode(bit);
                if (!next.valid) {
                    return bit + LONGEST_SYMBOL > 8 * bytes.size();
                }
                if (next.end_of_block) {
                    return block_follows(bytes, next.end_bit, data_ends) &&
                           ends_well(next.end_bit, output);
                }
                output += next.length;
                bit = next.end_bit;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> find_flip_before_failure(BitInflater& inflater,
                                                      const ByteSource& source, const Entry& entry,
                                                      const std::array<BlockStart, 2>& last_starts,
                                                      bool two_blocks, std::uint64_t failed_bit,
                                                      std::uint64_t end_bit, Budget& budget) {
    // Where a retry must decode to: some way past the failure.
    constexpr std::uint64_t PAST_FAILURE = 8 * 256 * 1024;
    const std::uint64_t read_to = std::min(end_bit, failed_bit + PAST_FAILURE);
    const bool data_ends = read_to == end_bit;
    std::vector<HuffmanBlock::SymbolStart> symbols;
    for (std::size_t k = 2; k-- > (two_blocks ? 0 : 1);) {
        const std::uint64_t header = last_starts[k].bit;
        if (header >= read_to || read_to - header > 8 * MAX_BLOCK_DATA) {
            continue;
        }
        std::uint64_t first = 0;
        std::string bytes = block_bytes(source, entry, header, read_to, end_bit / 8, first);
        // A flip in the failing block's header, after those in its symbols:
        // its codes then decode the block to an end another block follows.
        const auto in_header = [&](std::uint64_t before) -> std::optional<std::uint64_t> {
            const std::uint64_t at = header - first * 8;
            const std::uint64_t to = std::min(before, at + 8 * LONGEST_BLOCK_HEADER);
            for (std::uint64_t flip = at;
                 k == 1 && flip < to && budget.spend(8 * LONGEST_BLOCK_HEADER); ++flip) {
                bytes[flip / 8] = static_cast<char>(bytes[flip / 8] ^ (1 << (flip % 8)));
                HuffmanBlock flipped;
                const bool decodes =
                    flipped.read(bytes, at) && flipped.symbols(symbols) &&
                    budget.spend(SYMBOL_WORK * symbols.size()) &&
                    block_follows(bytes, flipped.decode(symbols.back().bit).end_bit, data_ends);
                bytes[flip / 8] = static_cast<char>(bytes[flip / 8] ^ (1 << (flip % 8)));
                if (decodes) {
                    if (const auto found =
                            find_deflate_flip(inflater, budget, entry, end_bit, last_starts,
                                              first * 8 + flip, first * 8 + flip + 1)) {
                        return found;
                    }
                }
            }
            return std::nullopt;
        };
        HuffmanBlock codes;
        if (!codes.read(bytes, header - first * 8)) {
            if (const auto found = in_header(failed_bit - first * 8 + 8)) {
                return found;
            }
            continue;
        }
        if (!codes.symbols(symbols) && !symbols.empty()) {
            // Failed at an invalid code: where it starts counts as a start.
            const HuffmanBlock::Symbol last = codes.decode(symbols.back().bit);
            symbols.push_back({last.end_bit, 0, 0});
        }
        // Or at a match reaching back before the output's start.
        DamagedEnd end;
        std::vector<std::uint64_t> symbol_output;  // the output before each symbol
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const std::uint64_t output = last_starts[k].output;
            symbol_output.push_back(i == 0 ? output : symbol_output[i - 1] + symbols[i - 1].length);
            if (!end.too_far && symbols[i].distance > symbol_output[i]) {
                end.too_far = true;
                end.symbol = i;
                end.output = symbol_output[i];
                end.distance = symbols[i].distance;
            }
        }
        if (symbols.empty()) {
            continue;
        }
        const std::uint64_t first_symbol = symbols.front().bit;
        if (end.too_far && end_bit - header <= 8 * MAX_STREAM_WALKED && !entry.descriptor_missing) {
            // Inflate failed in the first 32 KiB of output: the symbols
            // after it tell what size the stream would give, and the retry
            // must make up the rest.
            std::uint64_t from = 0;
            const std::string rest = block_bytes(source, entry, header, end_bit, end_bit / 8, from);
            std::vector<std::uint64_t> counts;
            const auto walk = budget.spend(SYMBOL_WORK * 8 * rest.size())
                                  ? walk_blocks(rest, header - from * 8, UINT64_MAX, &counts)
                                  : std::nullopt;
            if (walk && walk->last) {
                end.change = static_cast<std::int64_t>(entry.uncompressed_size) -
                             static_cast<std::int64_t>(last_starts[k].output + walk->size);
                end.block_count = counts.front();
                // counts: this block's, then those after it, the last last.
                // Only zlib's rule binds the first block too: Info-ZIP's
                // full buffers (32,767 symbols, and flushes at 4,096s) may
                // follow a first block it ended early.
                const std::uint64_t after = counts.size() >= 2 ? counts[1] : 0;
                if (counts.size() >= 4 && after != INFO_ZIP_FULL_BLOCK &&
                    after % INFO_ZIP_FLUSH_STEP != 0 &&
                    std::all_of(counts.begin() + 2, counts.end() - 1,
                                [&](std::uint64_t count) { return count == after; })) {
                    end.regular_count = after;
                }
            }
        }
        // A retry that ends its block before the failure: the blocks from
        // there must decode past it, as after a false end they seldom do
        // for long. Many retries that fall into step with the true
        // decoding end it at its true end, all but one with bytes wrong
        // before it; where the symbols after that end decode to the
        // stream's end, only those that make up the recorded size are
        // decoded, the size after each end walked once.
        const std::uint64_t failed_at = failed_bit - first * 8;
        std::map<std::uint64_t, std::optional<std::uint64_t>> sizes_after;  // by bit in bytes
        std::string rest;  // bytes, on to the data's end: read once, where needed
        const auto ends_well = [&](std::uint64_t block_end, std::uint64_t output) {
            if (entry.descriptor_missing || end_bit - header > 8 * MAX_STREAM_WALKED) {
                if (block_end >= failed_at) {
                    return true;
                }
                const auto walk = walk_blocks(bytes, block_end, failed_at + 1);
                return walk && budget.spend(SYMBOL_WORK * walk->symbols);
            }
            auto size = sizes_after.find(block_end);
            if (size == sizes_after.end()) {
                // The blocks after it to the stream's end: where they do
                // not decode, the retry is no single flip's correction.
                if (rest.empty()) {
                    std::uint64_t from = 0;  // first, as for bytes
                    rest = block_bytes(source, entry, header, end_bit, end_bit / 8, from);
                }
                const std::uint64_t at = block_end;
                const auto walk = walk_blocks(rest, at);
                std::optional<std::uint64_t> after;
                if (at + 8 > 8 * rest.size()) {
                    after = 0;  // the last block, ending the data
                } else if (walk && walk->reached && budget.spend(SYMBOL_WORK * walk->symbols)) {
                    after = walk->size;
                }
                size = sizes_after.emplace(block_end, after).first;
            }
            return size->second && output + *size->second == entry.uncompressed_size;
        };
        std::uint64_t steps_taken = 0;
        // The latest symbols first, the failing one too.
        for (std::size_t s = end.too_far ? end.symbol + 1 : symbols.size();
             s-- > 0 && budget.spend(SYMBOL_WORK * steps_taken);) {
            steps_taken = 0;
            const std::uint64_t next =
                s + 1 < symbols.size() ? symbols[s + 1].bit : symbols[s].bit + LONGEST_SYMBOL;
            for (std::uint64_t flip = symbols[s].bit; flip < next; ++flip) {
                if (may_get_past(codes, bytes, data_ends, symbols, end, s, symbol_output[s], flip,
                                 ends_well, steps_taken)) {
                    const std::uint64_t at = first * 8 + flip;
                    if (const auto found = find_deflate_flip(inflater, budget, entry, end_bit,
                                                             last_starts, at, at + 1)) {
                        return found;
                    }
                }
            }
        }
        if (!budget.spend(SYMBOL_WORK * steps_taken)) {
            return std::nullopt;
        }
        if (const auto found = in_header(first_symbol)) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> find_flip_decoded_through(const ByteSource& source, const Entry& entry,
                                                       const DecodedThrough& decoded,
                                                       std::vector<std::size_t> search,
                                                       const IrregularBlocks* blocks,
                                                       Budget& budget) {
    // A retry gives at most MAX_STEPS_TO_SYNC symbols of 258 bytes.
    const std::uint64_t size_change = entry.uncompressed_size > decoded.size
                                          ? entry.uncompressed_size - decoded.size
                                          : decoded.size - entry.uncompressed_size;
    if (entry.descriptor_missing || decoded.starts.empty() ||
        size_change > MAX_STEPS_TO_SYNC * LONGEST_MATCH) {
        return std::nullopt;
    }
    FlipSearch flips(source, entry, decoded, blocks, budget);
    return flips.run(std::move(search));
}

}  // namespace zip_repair::detail

#include "salvage_locate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "parallel.h"
#include "salvage_crc.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t MAX_ZERO_RUNS = 256;
constexpr std::uint64_t MAX_FLIP_TRIALS = 64 * 1024;
constexpr std::uint64_t MIN_REPEATED_RUN = 64;
constexpr std::uint64_t MIN_IMPROBABLE_RUN = 16;
constexpr std::size_t MAX_RUNS_KEPT = 4096;
// Symbols alike in a row that a matcher never codes so: a literal repeated
// so is a match at distance 1, two matches alike one longer match; the
// streams of zlib, Info-ZIP and 7-Zip seen repeat a literal 4 times at most
// and never a match. 16 zero bytes decode to a dozen or more literals alike,
// or three matches and more where the codes and extra bits are long.
constexpr std::size_t MIN_LITERALS_ALIKE = 8;
constexpr std::size_t MIN_MATCHES_ALIKE = 3;
constexpr std::uint16_t MAX_MATCH_LENGTH = 258;
// Symbols outside the zero runs that must show the writer never repeats.
constexpr std::uint64_t MIN_SYMBOLS_SEEN = 1024;

}  // namespace

std::string block_bytes(const ByteSource& source, const Entry& entry, std::uint64_t header_bit,
                        std::uint64_t end_bit, std::uint64_t data_size, std::uint64_t& first) {
    first = header_bit / 8;
    const std::uint64_t last = std::min<std::uint64_t>(end_bit / 8 + 8, data_size);
    std::string bytes(static_cast<std::size_t>(last - first), '\0');
    source.read(entry.data_offset + first, bytes.data(), bytes.size());
    return bytes;
}

namespace {

// The bytes of block j of starts (the last ending at end_bit), as
// block_bytes gives them.
std::string bytes_of_block(const ByteSource& source, const Entry& entry,
                           const std::vector<BlockStart>& starts, std::size_t j,
                           std::uint64_t end_bit, std::uint64_t& first) {
    const std::uint64_t block_end = j + 1 < starts.size() ? starts[j + 1].bit : end_bit;
    return block_bytes(source, entry, starts[j].bit, block_end, end_bit / 8, first);
}

// Whether a stored block's header starts at bit of bytes: its type bits
// are clear.
bool stored_block_at(std::string_view bytes, std::uint64_t bit) {
    const std::uint64_t byte = (bit + 1) / 8;
    if (byte + 1 >= bytes.size()) {
        return false;
    }
    const unsigned bits = static_cast<unsigned char>(bytes[byte]) |
                          static_cast<unsigned>(static_cast<unsigned char>(bytes[byte + 1])) << 8;
    return ((bits >> ((bit + 1) % 8)) & 3) == 0;
}

}  // namespace

std::vector<ByteSpan> zero_runs(const ByteSource& source, std::uint64_t offset, std::uint64_t size,
                                std::uint64_t min_length) {
    std::vector<ByteSpan> runs;
    const auto buffer = std::make_unique<char[]>(CHUNK);
    std::uint64_t run_start = 0;
    std::uint64_t run_length = 0;
    for (std::uint64_t at = 0; at < size && runs.size() < MAX_ZERO_RUNS;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK));
        source.read(offset + at, buffer.get(), count);
        const char* const begin = buffer.get();
        const char* const end = begin + count;
        // Zero bytes are rare in compressed data: each found by memchr,
        // each run's end by the first other byte.
        for (const char* next = begin; next < end;) {
            if (run_length == 0) {
                next = static_cast<const char*>(
                    std::memchr(next, 0, static_cast<std::size_t>(end - next)));
                if (next == nullptr) {
                    break;
                }
                run_start = at + static_cast<std::uint64_t>(next - begin);
            }
            const char* const other = std::find_if(next, end, [](char byte) { return byte != 0; });
            run_length += static_cast<std::uint64_t>(other - next);
            next = other;
            if (other == end) {
                break;
            }
            if (run_length >= min_length) {
                runs.push_back({run_start, run_start + run_length});
            }
            run_length = 0;
        }
        at += count;
    }
    if (run_length >= min_length && runs.size() < MAX_ZERO_RUNS) {
        runs.push_back({run_start, run_start + run_length});
    }
    return runs;
}

void RepeatedByteRuns::end_run() {
    if (!started_) {
        return;
    }
    if (!lead_ended_) {
        lead_ended_ = true;
        lead_ = current_;
    }
    const std::uint64_t length = current_.to - current_.from;
    if (length >= MIN_IMPROBABLE_RUN &&
        (runs_.size() < MAX_RUNS_KEPT || length >= MIN_REPEATED_RUN)) {
        runs_.push_back(current_);
    }
}

void RepeatedByteRuns::append(RepeatedByteRuns&& next) {
    for (std::size_t value = 0; value < 256; ++value) {
        count_[value] += next.count_[value];
        repeats_[value] += next.repeats_[value];
    }
    total_ += next.total_;
    if (!next.started_) {
        return;
    }
    if (!started_) {
        next.count_ = count_;
        next.repeats_ = repeats_;
        next.total_ = total_;
        *this = std::move(next);
        return;
    }
    std::size_t first_kept = 0;
    const OutputRun& lead = next.lead_ended_ ? next.lead_ : next.current_;
    if (lead.from == current_.to && lead.value == current_.value) {
        ++repeats_[static_cast<unsigned char>(lead.value)];
        current_.to = lead.to;
        if (!next.lead_ended_) {
            return;  // all of next's bytes go on with this run
        }
        if (!next.runs_.empty() && next.runs_.front().from == lead.from) {
            first_kept = 1;
        }
    }
    end_run();
    for (std::size_t k = first_kept; k < next.runs_.size(); ++k) {
        current_ = next.runs_[k];
        end_run();
    }
    current_ = next.current_;
}

void RepeatedByteRuns::add(std::uint64_t at, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (started_ && at != current_.to) {
        end_run();
        started_ = false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (counting_) {
        count_values(bytes);
    }
    const auto first = static_cast<char>(data[0]);
    if (started_ && first == current_.value) {
        ++repeats_[data[0]];
        ++current_.to;
    } else {
        end_run();
        current_ = {at, at + 1, first};
        started_ = true;
    }
    // Only a byte equal to the one before it lengthens a run; the others each
    // start one of a single byte, never kept. So those are found eight at a
    // time, and current_ is brought up to the last byte at the end.
    const auto repeat = [&](std::size_t j) {
        ++repeats_[data[j]];
        if (current_.to == at + j) {
            ++current_.to;
        } else {
            end_run();
            current_ = {at + j - 1, at + j + 1, static_cast<char>(data[j])};
        }
    };
    constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7Full;
    std::size_t j = 1;
    for (; j + 8 <= size; j += 8) {
        std::uint64_t these = 0;
        std::uint64_t before = 0;
        std::memcpy(&these, data + j, 8);
        std::memcpy(&before, data + j - 1, 8);
        const std::uint64_t differ = these ^ before;
        // The high bit of each byte that does not differ, exactly.
        std::uint64_t same = ~(((differ & LOWS) + LOWS) | differ | LOWS);
        while (same != 0) {
            repeat(j + static_cast<std::size_t>(std::countr_zero(same) / 8));
            same &= same - 1;
        }
    }
    for (; j < size; ++j) {
        if (data[j] == data[j - 1]) {
            repeat(j);
        }
    }
    if (current_.to != at + size) {
        end_run();
        current_ = {at + size - 1, at + size, static_cast<char>(data[size - 1])};
    }
    total_ += size;
}

void RepeatedByteRuns::count_values(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // Counted into four tables in turn, so that a value seen twice in a row
    // does not wait on its own count's store.
    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < size; ++i) {
        ++counts[0][data[i]];
    }
    for (std::size_t value = 0; value < 256; ++value) {
        count_[value] += counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
    }
}

void RepeatedByteRuns::add_value_counts(const RepeatedByteRuns& counted) {
    for (std::size_t value = 0; value < 256; ++value) {
        count_[value] += counted.count_[value];
    }
}

bool RepeatedByteRuns::needs_value_counts() const {
    const auto is_short = [](const OutputRun& run) {
        const std::uint64_t length = run.to - run.from;
        return length >= MIN_IMPROBABLE_RUN && length < MIN_REPEATED_RUN;
    };
    return std::any_of(runs_.begin(), runs_.end(), is_short) || (started_ && is_short(current_));
}

std::vector<OutputRun> RepeatedByteRuns::located() const {
    std::vector<OutputRun> runs = runs_;
    if (started_ && current_.to - current_.from >= MIN_IMPROBABLE_RUN) {
        runs.push_back(current_);
    }
    std::vector<OutputRun> taken;
    for (const OutputRun& run : runs) {
        const std::uint64_t length = run.to - run.from;
        const auto value = static_cast<unsigned char>(run.value);
        bool damage = length >= MIN_REPEATED_RUN;
        if (!damage) {
            // The odds from the rest of the data, the run left out.
            const auto others = static_cast<double>(total_ - length);
            const auto of_value = static_cast<double>(count_[value] - length);
            const auto repeated = static_cast<double>(repeats_[value] - (length - 1));
            const double occurs = (of_value + 1) / (others + 256);
            const double follows = (repeated + 1) / (of_value + 2);
            const double expected_log2 = std::log2(others + 1) + std::log2(occurs) +
                                         static_cast<double>(length - 1) * std::log2(follows);
            damage = expected_log2 < -32;
        }
        if (damage && taken.size() < MAX_ZERO_RUNS) {
            taken.push_back(run);
        }
    }
    return taken;
}

std::vector<OutputRun> repeated_byte_runs(const ByteSource& source, std::uint64_t offset,
                                          std::uint64_t size) {
    // Long data is scanned in pieces on threads of their own, then joined.
    constexpr std::uint64_t PIECE = 4 * 1024 * 1024;
    const auto pieces =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, (size + PIECE - 1) / PIECE));
    // The values are counted only where a short run needs their odds: a
    // second pass, which data damaged by long runs alone never pays.
    std::vector<RepeatedByteRuns> scanned(pieces, RepeatedByteRuns(false));
    const auto each_chunk = [&](const auto& take) {
        for_each_on_threads(pieces, 0, [&] {
            return [&, buffer = std::string(CHUNK, '\0')](std::size_t k) mutable {
                const std::uint64_t end = std::min(size, (k + 1) * PIECE);
                for (std::uint64_t at = k * PIECE; at < end;) {
                    const std::size_t count =
                        static_cast<std::size_t>(std::min<std::uint64_t>(end - at, CHUNK));
                    source.read(offset + at, buffer.data(), count);
                    take(k, at, std::string_view(buffer.data(), count));
                    at += count;
                }
            };
        });
    };
    each_chunk([&](std::size_t k, std::uint64_t at, std::string_view bytes) {
        scanned[k].add(at, bytes);
    });
    for (std::size_t k = 1; k < pieces; ++k) {
        scanned[0].append(std::move(scanned[k]));
    }
    RepeatedByteRuns& runs = scanned[0];
    if (runs.needs_value_counts()) {
        std::vector<RepeatedByteRuns> counted(pieces, RepeatedByteRuns(false));
        each_chunk([&](std::size_t k, std::uint64_t, std::string_view bytes) {
            counted[k].count_values(bytes);
        });
        for (const RepeatedByteRuns& piece : counted) {
            runs.add_value_counts(piece);
        }
    }
    return runs.located();
}

std::optional<std::uint64_t> find_deflate_flip(BitInflater& inflater, Budget& budget,
                                               const Entry& entry, std::uint64_t end_bit,
                                               const std::array<BlockStart, 2>& starts,
                                               std::uint64_t lowest, std::uint64_t highest) {
    std::string buffer(CHUNK, '\0');
    std::uint64_t trials = 0;
    for (std::uint64_t flip = highest; flip-- > lowest && trials < MAX_FLIP_TRIALS; ++trials) {
        const BlockStart& from = flip >= starts[1].bit ? starts[1] : starts[0];
        if (from.output > entry.uncompressed_size) {
            continue;
        }
        inflater.start(from.bit, from.bit == 0 ? std::string_view{} : std::string_view{from.window},
                       end_bit, flip);
        std::uint32_t crc = from.crc;  // the output's CRC-32 so far, continued
        const std::uint64_t want = entry.uncompressed_size - from.output;
        for (;;) {
            std::size_t produced = 0;
            const auto event = inflater.next(buffer, produced);
            crc = crc32_update(crc, {buffer.data(), produced});
            if (inflater.output() > want || event == BitInflater::Event::error ||
                event == BitInflater::Event::input_end) {
                break;
            }
            if (event == BitInflater::Event::stream_end) {
                if (inflater.output() == want && crc == entry.crc32) {
                    return flip;
                }
                break;
            }
        }
        if (!budget.spend(inflater.bit() - from.bit + 8 * inflater.output())) {
            break;
        }
    }
    return std::nullopt;
}

std::optional<IrregularBlocks> irregular_blocks(const ByteSource& source, const Entry& entry,
                                                const std::vector<BlockStart>& starts,
                                                std::uint64_t end_bit, Budget& budget,
                                                bool ends_stream) {
    if (starts.empty() || !budget.spend(4 * end_bit)) {
        return std::nullopt;
    }
    IrregularBlocks found;
    std::map<std::uint64_t, std::size_t> how_often;  // of the counts of the blocks but the last
    std::size_t huffman_blocks = 0;
    std::vector<HuffmanBlock::SymbolStart> symbols;
    std::vector<std::size_t> unreadable;
    for (std::size_t j = 0; j < starts.size(); ++j) {
        std::uint64_t first = 0;
        const std::string bytes = bytes_of_block(source, entry, starts, j, end_bit, first);
        HuffmanBlock block;
        std::uint64_t count = 0;
        std::uint64_t matches = 0;
        if (block.read(bytes, starts[j].bit - first * 8) && block.symbols(symbols)) {
            count = symbols.size() - 1;  // the end-of-block code is not a symbol of the data
            matches = static_cast<std::uint64_t>(
                std::count_if(symbols.begin(), symbols.end(),
                              [](const HuffmanBlock::SymbolStart& s) { return s.distance != 0; }));
        } else if (!stored_block_at(bytes, starts[j].bit - first * 8)) {
            unreadable.push_back(j);  // inflate passed it, yet its symbols do not decode
        }
        found.counts.push_back(count);
        found.match_counts.push_back(matches);
        if (count > 0 && (j + 1 < starts.size() || !ends_stream)) {
            ++huffman_blocks;
            ++how_often[count];
        }
    }
    const auto mode =
        std::max_element(how_often.begin(), how_often.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (mode != how_often.end()) {
        found.regular_count = mode->first;
        // One count in two thirds of the blocks (zlib): only that count is
        // regular; otherwise Info-ZIP's.
        found.one_count = mode->second >= 2 && 3 * mode->second >= 2 * huffman_blocks;
    }
    std::size_t regular_blocks = 0;
    for (const auto& [count, blocks] : how_often) {
        if (found.regular(count)) {
            regular_blocks += blocks;
            found.largest_regular = std::max(found.largest_regular, count);
        }
    }
    found.shown = regular_blocks >= 2 && 3 * regular_blocks >= 2 * huffman_blocks;
    if (!found.shown) {
        // Too few blocks to tell the writer's rule: zlib's count or
        // Info-ZIP's.
        found.regular_count = ZLIB_FULL_BLOCK;
        found.one_count = false;
        found.largest_regular = INFO_ZIP_FULL_BLOCK;
    }
    for (std::size_t j = 0; j < starts.size(); ++j) {
        const bool last = j + 1 == starts.size() && ends_stream;
        const std::uint64_t count = found.counts[j];
        if (count != 0 ? (last ? count > found.largest_regular
                               : !found.regular(count, found.match_counts[j]))
                       : std::binary_search(unreadable.begin(), unreadable.end(), j)) {
            found.damaged.push_back(j);
        }
    }
    return found;
}

std::vector<ByteSpan> zero_runs_decoding_as_damage(const ByteSource& source, const Entry& entry,
                                                   const std::vector<BlockStart>& starts,
                                                   std::uint64_t end_bit,
                                                   const std::vector<ByteSpan>& runs,
                                                   Budget& budget) {
    if (runs.empty() || starts.empty() || !budget.spend(4 * end_bit)) {
        return {};
    }
    // The run a symbol starting at bit lies in, if any.
    const auto run_of = [&](std::uint64_t bit) -> std::size_t {
        const auto after =
            std::upper_bound(runs.begin(), runs.end(), bit / 8,
                             [](std::uint64_t at, const ByteSpan& run) { return at < run.from; });
        if (after == runs.begin() || bit >= (after - 1)->to * 8) {
            return runs.size();
        }
        return static_cast<std::size_t>(after - 1 - runs.begin());
    };
    std::vector<bool> repeats_inside(runs.size(), false);
    std::uint64_t symbols_outside = 0;
    std::vector<HuffmanBlock::SymbolStart> symbols;
    for (std::size_t j = 0; j < starts.size(); ++j) {
        std::uint64_t first = 0;
        const std::string bytes = bytes_of_block(source, entry, starts, j, end_bit, first);
        HuffmanBlock block;
        if (!block.read(bytes, starts[j].bit - first * 8) || !block.symbols(symbols)) {
            continue;  // a stored block, or one irregular_blocks counts damaged
        }
        // The repetition the last symbols make: how many alike in a row.
        HuffmanBlock::Symbol previous;
        std::size_t alike = 0;
        for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
            const HuffmanBlock::Symbol symbol = block.decode(symbols[k].bit);
            const bool same = k > 0 && symbol.distance == previous.distance &&
                              symbol.length == previous.length &&
                              (symbol.distance == 0 ? symbol.literal == previous.literal
                                                    : symbol.length < MAX_MATCH_LENGTH);
            alike = same ? alike + 1 : 1;
            previous = symbol;
            const std::size_t run = run_of(first * 8 + symbols[k].bit);
            if (run == runs.size()) {
                ++symbols_outside;
            }
            if (alike < (symbol.distance == 0 ? MIN_LITERALS_ALIKE : MIN_MATCHES_ALIKE)) {
                continue;
            }
            if (run == runs.size()) {
                return {};  // the writer repeats symbols: nothing told
            }
            repeats_inside[run] = true;
        }
    }
    if (symbols_outside < MIN_SYMBOLS_SEEN) {
        return {};
    }
    std::vector<ByteSpan> damage;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (repeats_inside[k]) {
            damage.push_back(runs[k]);
        }
    }
    return damage;
}

std::vector<OutputRun> stored_block_runs(const ByteSource& source, const Entry& entry,
                                         const std::vector<BlockStart>& starts,
                                         std::uint64_t end_bit) {
    RepeatedByteRuns stored;
    std::vector<std::uint64_t> huffman_outputs;  // where each Huffman block's output starts
    const auto buffer = std::make_unique<char[]>(CHUNK);
    for (const BlockStart& start : starts) {
        std::uint64_t first = 0;
        const std::string head = block_bytes(source, entry, start.bit,
                                             std::min(start.bit + 64, end_bit), end_bit / 8, first);
        if (!stored_block_at(head, start.bit - first * 8)) {
            huffman_outputs.push_back(start.output);
            continue;
        }
        const std::uint64_t length_at = (start.bit + 3 + 7) / 8;
        if (length_at + 4 > end_bit / 8 || length_at - first + 2 > head.size()) {
            continue;
        }
        const auto byte = [&](std::uint64_t at) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(head[at - first]));
        };
        const std::uint64_t length = byte(length_at) | byte(length_at + 1) << 8;
        const std::uint64_t data = length_at + 4;
        const std::uint64_t available = std::min(length, end_bit / 8 - std::min(end_bit / 8, data));
        const std::size_t count = static_cast<std::size_t>(available);  // at most 65,535
        source.read(entry.data_offset + data, buffer.get(), count);
        stored.add(start.output, {buffer.get(), count});
    }
    std::vector<OutputRun> runs = stored.located();
    for (const OutputRun& run : runs) {
        for (const std::uint64_t output : huffman_outputs) {
            if (output >= run.from && output < run.to + DEFLATE_WINDOW) {
                return {};
            }
        }
    }
    return runs;
}

bool IrregularBlocks::one_count_rule() const {
    // zlib's counts are one less than a power of two.
    return shown && one_count && regular_count != INFO_ZIP_FULL_BLOCK &&
           regular_count % INFO_ZIP_FLUSH_STEP != 0;
}

bool IrregularBlocks::vouches() const {
    // A writer that otherwise fills its buffers may have ended its first
    // block early, at a flush after its first write: under the rule of
    // whole 4,096s, a first block of another count tells nothing.
    return shown && (one_count_rule() || damaged.empty() || damaged.front() != 0);
}

bool IrregularBlocks::regular(std::uint64_t count, std::uint64_t matches) const {
    // Info-ZIP looks at whole 4,096s of symbols short of its full buffer,
    // and ends the block there only where under half of them are matches.
    const bool info_zip =
        count == INFO_ZIP_FULL_BLOCK ||
        (count % INFO_ZIP_FLUSH_STEP == 0 && count < INFO_ZIP_FULL_BLOCK && 2 * matches < count);
    if (!shown) {
        return count == ZLIB_FULL_BLOCK || info_zip;
    }
    return one_count_rule() ? count == regular_count : info_zip;
}

}  // namespace zip_repair::detail

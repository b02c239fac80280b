#include "salvage_locate.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "salvage_crc.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t MAX_ZERO_RUNS = 256;
constexpr std::uint64_t MAX_FLIP_TRIALS = 64 * 1024;
constexpr std::uint64_t MIN_REPEATED_RUN = 64;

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
        for (std::size_t i = 0; i < count; ++i) {
            if (buffer[i] == 0) {
                if (run_length++ == 0) {
                    run_start = at + i;
                }
                continue;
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

std::vector<ByteSpan> repeated_byte_runs(const ByteSource& source, std::uint64_t offset,
                                         std::uint64_t size) {
    std::vector<ByteSpan> runs;
    const auto buffer = std::make_unique<char[]>(CHUNK);
    std::uint64_t run_start = 0;
    char value = 0;
    const auto end_run = [&](std::uint64_t at) {
        if (at - run_start >= MIN_REPEATED_RUN && runs.size() < MAX_ZERO_RUNS) {
            runs.push_back({run_start, at});
        }
    };
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK));
        source.read(offset + at, buffer.get(), count);
        for (std::size_t i = 0; i < count; ++i) {
            if (at + i == 0 || buffer[i] != value) {
                end_run(at + i);
                run_start = at + i;
                value = buffer[i];
            }
        }
        at += count;
    }
    end_run(size);
    return runs;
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
        const std::uint64_t block_end = j + 1 < starts.size() ? starts[j + 1].bit : end_bit;
        std::uint64_t first = 0;
        const std::string bytes =
            block_bytes(source, entry, starts[j].bit, block_end, end_bit / 8, first);
        HuffmanBlock block;
        std::uint64_t count = 0;
        if (block.read(bytes, starts[j].bit - first * 8) && block.symbols(symbols)) {
            count = symbols.size() - 1;  // the end-of-block code is not a symbol of the data
        } else if (!stored_block_at(bytes, starts[j].bit - first * 8)) {
            unreadable.push_back(j);  // inflate passed it, yet its symbols do not decode
        }
        found.counts.push_back(count);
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
        if (count != 0 ? (last ? count > found.largest_regular : !found.regular(count))
                       : std::binary_search(unreadable.begin(), unreadable.end(), j)) {
            found.damaged.push_back(j);
        }
    }
    return found;
}

std::vector<OutputRun> stored_block_runs(const ByteSource& source, const Entry& entry,
                                         const std::vector<BlockStart>& starts,
                                         std::uint64_t end_bit) {
    std::vector<OutputRun> runs;
    std::vector<std::uint64_t> huffman_outputs;  // where each Huffman block's output starts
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
        for (const ByteSpan& run :
             repeated_byte_runs(source, entry.data_offset + data, available)) {
            char value = 0;
            source.read(entry.data_offset + data + run.from, &value, 1);
            runs.push_back({start.output + run.from, start.output + run.to, value});
        }
    }
    for (const OutputRun& run : runs) {
        for (const std::uint64_t output : huffman_outputs) {
            if (output >= run.from && output < run.to + DEFLATE_WINDOW) {
                return {};
            }
        }
    }
    return runs;
}

bool IrregularBlocks::vouches() const {
    // zlib's counts are one less than a power of two.
    return shown && one_count && regular_count != INFO_ZIP_FULL_BLOCK &&
           regular_count % INFO_ZIP_FLUSH_STEP != 0;
}

bool IrregularBlocks::regular(std::uint64_t count) const {
    if (!shown) {
        return count == ZLIB_FULL_BLOCK || count % INFO_ZIP_FLUSH_STEP == 0 ||
               count == INFO_ZIP_FULL_BLOCK;
    }
    return one_count ? count == regular_count
                     : count % INFO_ZIP_FLUSH_STEP == 0 || count == INFO_ZIP_FULL_BLOCK;
}

}  // namespace zip_repair::detail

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
// Symbols a retried flip may take to fall back into step.
constexpr std::size_t MAX_STEPS_TO_SYNC = 64;
// Flips in one block that pass the symbol and size tests, each then decoded
// until it agrees with the original for 32 KiB.
constexpr std::size_t MAX_FLIPS_RETRIED = 4096;

}  // namespace

std::string block_bytes(const ByteSource& source, const Entry& entry, std::uint64_t header_bit,
                        std::uint64_t end_bit, std::uint64_t data_size, std::uint64_t& first) {
    first = header_bit / 8;
    const std::uint64_t last = std::min<std::uint64_t>(end_bit / 8 + 8, data_size);
    std::string bytes(static_cast<std::size_t>(last - first), '\0');
    source.read(entry.data_offset + first, bytes.data(), bytes.size());
    return bytes;
}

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
    for (std::size_t j = 0; j < starts.size(); ++j) {
        const std::uint64_t block_end = j + 1 < starts.size() ? starts[j + 1].bit : end_bit;
        std::uint64_t first = 0;
        const std::string bytes =
            block_bytes(source, entry, starts[j].bit, block_end, end_bit / 8, first);
        HuffmanBlock block;
        std::uint64_t count = 0;
        if (block.read(bytes, starts[j].bit - first * 8) && block.symbols(symbols)) {
            count = symbols.size() - 1;  // the end-of-block code is not a symbol of the data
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
        if (count != 0 && (last ? count > found.largest_regular : !found.regular(count))) {
            found.damaged.push_back(j);
        }
    }
    return found;
}

bool IrregularBlocks::regular(std::uint64_t count) const {
    if (!shown) {
        return count == ZLIB_FULL_BLOCK || count % INFO_ZIP_FLUSH_STEP == 0 ||
               count == INFO_ZIP_FULL_BLOCK;
    }
    return one_count ? count == regular_count
                     : count % INFO_ZIP_FLUSH_STEP == 0 || count == INFO_ZIP_FULL_BLOCK;
}

std::optional<std::uint64_t> find_flip_in_block(const ByteSource& source, const Entry& entry,
                                                const std::vector<BlockStart>& starts,
                                                std::size_t block, const IrregularBlocks* blocks,
                                                std::uint64_t decoded_size,
                                                std::uint32_t decoded_crc, std::uint64_t end_bit,
                                                Budget& budget) {
    const bool last = block + 1 == starts.size() || blocks == nullptr;
    const std::uint64_t block_end = last ? end_bit : starts[block + 1].bit;
    std::uint64_t first = 0;
    const std::string bytes =
        block_bytes(source, entry, starts[block].bit, block_end, end_bit / 8, first);
    HuffmanBlock codes;
    std::vector<HuffmanBlock::SymbolStart> symbols;
    if (!codes.read(bytes, starts[block].bit - first * 8) || !codes.symbols(symbols) ||
        !budget.spend(MAX_STEPS_TO_SYNC * (block_end - starts[block].bit))) {
        return std::nullopt;
    }
    const auto size_change = static_cast<std::int64_t>(entry.uncompressed_size) -
                             static_cast<std::int64_t>(decoded_size);
    const auto count = static_cast<std::int64_t>(symbols.size() - 1);
    std::vector<std::uint64_t> passing;
    for (std::size_t s = 0; s + 1 < symbols.size() && passing.size() <= MAX_FLIPS_RETRIED; ++s) {
        for (std::uint64_t flip = symbols[s].bit; flip < symbols[s + 1].bit; ++flip) {
            // Decode from symbol s with the flip until a symbol starts where
            // one of the original decoding does, past the flip.
            std::uint64_t bit = symbols[s].bit;
            std::size_t t = s;
            std::int64_t new_symbols = 0;
            std::int64_t new_output = 0;
            std::int64_t old_output = 0;
            bool in_step = false;
            for (std::size_t steps = 0; steps < MAX_STEPS_TO_SYNC; ++steps) {
                const HuffmanBlock::Symbol symbol = codes.decode(bit, flip);
                if (!symbol.valid || symbol.end_of_block) {
                    break;
                }
                ++new_symbols;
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
            if (!in_step) {
                continue;
            }
            const std::int64_t symbols_changed = new_symbols - static_cast<std::int64_t>(t - s);
            if (new_output - old_output == size_change &&
                (last || blocks->regular(static_cast<std::uint64_t>(count + symbols_changed)))) {
                passing.push_back(first * 8 + flip);
            }
        }
    }
    if (passing.empty() || passing.size() > MAX_FLIPS_RETRIED) {
        return std::nullopt;
    }
    // The original output from the block's start on, with its history.
    BitInflater inflater(source, entry.data_offset, end_bit / 8);
    std::string window;
    std::uint32_t crc_before = crc32_start();
    std::uint64_t output_before = 0;
    std::string buffer(CHUNK, '\0');
    if (starts[block].bit > 0) {
        inflater.start(0, {}, end_bit);
        for (;;) {
            std::size_t produced = 0;
            const auto event = inflater.next(buffer, produced);
            crc_before = crc32_update(crc_before, {buffer.data(), produced});
            if (event == BitInflater::Event::block_end && inflater.bit() == starts[block].bit) {
                break;
            }
            if (event != BitInflater::Event::output_full &&
                event != BitInflater::Event::block_end) {
                return std::nullopt;
            }
        }
        window = inflater.window();
        output_before = inflater.output();
    }
    if (!budget.spend(starts[block].bit + 8 * output_before)) {
        return std::nullopt;
    }
    std::string original = window;  // then the output from the block's start
    inflater.start(starts[block].bit, window, end_bit);
    std::vector<std::uint64_t> symbol_output(symbols.size() + 1, 0);  // before each symbol
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        symbol_output[k + 1] = symbol_output[k] + symbols[k].length;
    }
    {
        // Room for a retry to come back into step past the block's end.
        const std::uint64_t want = symbol_output.back() + 4 * DEFLATE_WINDOW;
        bool ended = false;
        while (!ended && original.size() - window.size() < want) {
            const std::size_t got = decode_into(inflater, buffer, ended);
            original.append(buffer.data(), got);
        }
    }
    const std::string_view after = std::string_view(original).substr(window.size());
    for (const std::uint64_t flip : passing) {
        const std::uint64_t relative = flip - first * 8;
        const auto in_symbol = std::upper_bound(
            symbols.begin(), symbols.end(), relative,
            [](std::uint64_t bit, const auto& symbol) { return bit < symbol.bit; });
        const auto index = static_cast<std::size_t>(in_symbol - symbols.begin() - 1);
        const std::uint64_t at = symbol_output[index];  // where the retry's output starts
        std::string_view history = std::string_view(original).substr(0, window.size() + at);
        history =
            history.substr(history.size() - std::min<std::size_t>(history.size(), DEFLATE_WINDOW));
        if (!inflater.start_inside(starts[block].bit, first * 8 + symbols[index].bit, history,
                                   end_bit, flip)) {
            continue;
        }
        // Decoded until 32 KiB in a row agree with the original, shifted by
        // the size it lacks: from there on both are the same.
        std::string retried;
        std::uint64_t agreeing = 0;
        bool ended = false;
        while (!ended && agreeing < DEFLATE_WINDOW && retried.size() < after.size()) {
            const std::size_t got = decode_into(inflater, buffer, ended);
            for (std::size_t k = 0; k < got && agreeing < DEFLATE_WINDOW; ++k) {
                const std::int64_t there =
                    static_cast<std::int64_t>(at + retried.size()) - size_change;
                const bool same = there >= 0 && static_cast<std::uint64_t>(there) < after.size() &&
                                  after[static_cast<std::size_t>(there)] == buffer[k];
                agreeing = same ? agreeing + 1 : 0;
                retried += buffer[k];
            }
        }
        if (!budget.spend(8 * retried.size())) {
            break;
        }
        if (agreeing < DEFLATE_WINDOW) {
            continue;
        }
        // The CRC-32 of the original up to the retry, the retry, and the
        // original's rest from where they agree.
        const auto agreed_in_original = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(at + retried.size()) - size_change);
        const std::uint32_t head = crc32_update(crc_before, after.substr(0, at));
        const std::uint32_t to_agreement =
            crc32_update(crc_before, after.substr(0, agreed_in_original));
        const std::uint64_t rest = decoded_size - output_before - agreed_in_original;
        const std::uint32_t crc =
            crc32_join(crc32_join(head, crc32_update(crc32_start(), retried), retried.size()),
                       crc32_of_rest(to_agreement, decoded_crc, rest), rest);
        if (crc == entry.crc32 &&
            output_before + at + retried.size() + rest == entry.uncompressed_size) {
            return flip;
        }
    }
    return std::nullopt;
}

}  // namespace zip_repair::detail

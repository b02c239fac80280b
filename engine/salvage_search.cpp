#include "salvage_search.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "parallel.h"
#include "salvage_crc.h"
#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
// A deflate stream found to end this close to the data's end ends it: a
// streamed entry cut at the next header may keep a descriptor's bytes.
constexpr std::uint64_t END_SLACK = 32;
// Block ends remembered from trial decodings, so that trials started later
// stop where they meet an earlier one.
constexpr std::size_t MAX_MEMO = 4096;
// Output for each zero byte of input above which a zero run is taken for
// data (long matches of a repeated byte) rather than damage.
constexpr std::uint64_t GENUINE_ZEROS_EXPANSION = 64;

// Bytes a fingerprint covers: compressed data seldom repeats this long
// but where it was written twice.
constexpr std::size_t PRINT_WIDTH = 64;

// Where bytes [at, at + distance) equal the bytes distance before them,
// from at outwards: the run [from, to) of offsets i with data[i - distance]
// == data[i], at holding, looked at one chunk at a time.
ByteSpan equal_run(const ByteSource& source, std::uint64_t data_offset, std::uint64_t size,
                   std::uint64_t at, std::uint64_t distance) {
    std::string here(CHUNK, '\0');
    std::string there(CHUNK, '\0');
    const auto compare = [&](std::uint64_t from, std::size_t count) {
        source.read(data_offset + from, here.data(), count);
        source.read(data_offset + from - distance, there.data(), count);
    };
    ByteSpan run{at, at};
    while (run.to < size) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - run.to));
        compare(run.to, count);
        std::size_t same = 0;
        while (same < count && here[same] == there[same]) {
            ++same;
        }
        run.to += same;
        if (same < count) {
            break;
        }
    }
    while (run.from > distance) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, run.from - distance));
        compare(run.from - count, count);
        std::size_t same = 0;
        while (same < count && here[count - 1 - same] == there[count - 1 - same]) {
            ++same;
        }
        run.from -= same;
        if (same < count) {
            break;
        }
    }
    return run;
}

}  // namespace

void WithoutStretch::read(std::uint64_t offset, char* into, std::size_t count) const {
    if (offset < cut_at_) {
        const std::size_t before =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, cut_at_ - offset));
        source_.read(offset, into, before);
        offset += before;
        into += before;
        count -= before;
    }
    if (count > 0) {
        source_.read(offset + cut_length_, into, count);
    }
}

std::vector<ByteSpan> find_written_twice(const ByteSource& source, std::uint64_t data_offset,
                                         std::uint64_t size, unsigned max_threads) {
    // Fingerprints of PRINT_WIDTH bytes, kept where they fall on one value
    // of their low bits: both copies of a stretch hold the same ones at the
    // same distance, and a stretch a few times longer than one in every
    // `every` bytes holds some.
    constexpr std::uint64_t MOST_PRINTS = std::uint64_t{1} << 18;
    constexpr std::size_t MOST_RUNS = 8;
    constexpr std::size_t MOST_FOUND = 2;
    // A fingerprint depends on its window's bytes alone, so that pieces of
    // the data are fingerprinted on threads of their own, then met in order.
    constexpr std::uint64_t PIECE = std::uint64_t{1} << 20;
    std::uint64_t every = 256;
    while (size / every > MOST_PRINTS) {
        every *= 2;
    }
    constexpr std::uint64_t BASE = 0x100000001B3ull;
    std::uint64_t drop = 1;  // BASE^PRINT_WIDTH, what the byte leaving the window weighed
    for (std::size_t i = 0; i < PRINT_WIDTH; ++i) {
        drop *= BASE;
    }
    struct Print {
        std::uint64_t end = 0;  // of its window
        std::uint64_t hash = 0;
    };
    const std::size_t pieces = static_cast<std::size_t>((size + PIECE - 1) / PIECE);
    std::vector<std::vector<Print>> kept(pieces);
    for_each_on_threads(pieces, max_threads, [&] {
        return [&, bytes = std::string(CHUNK + PRINT_WIDTH, '\0')](std::size_t k) mutable {
            const std::uint64_t piece_end = std::min(size, (k + 1) * PIECE);
            std::uint64_t hash = 0;
            for (std::uint64_t from = k * PIECE; from < piece_end;) {
                // Each chunk read with the window's bytes before it again.
                const std::uint64_t back = std::min<std::uint64_t>(from, PRINT_WIDTH);
                const std::size_t count = static_cast<std::size_t>(
                    std::min<std::uint64_t>(CHUNK, piece_end - from) + back);
                source.read(data_offset + from - back, bytes.data(), count);
                // A later piece starts from the window before it, whole.
                if (from == k * PIECE && from > 0) {
                    for (std::size_t j = 0; j < PRINT_WIDTH; ++j) {
                        hash = hash * BASE + static_cast<unsigned char>(bytes[j]) + 1;
                    }
                }
                for (std::size_t i = back; i < count; ++i) {
                    const std::uint64_t end = from - back + i + 1;  // the window's end
                    hash = hash * BASE + static_cast<unsigned char>(bytes[i]) + 1;
                    if (end > PRINT_WIDTH) {
                        hash -= drop * (static_cast<unsigned char>(bytes[i - PRINT_WIDTH]) + 1);
                    } else if (end < PRINT_WIDTH) {
                        continue;
                    }
                    if ((((hash * 0x9E3779B97F4A7C15ull) >> 40) & (every - 1)) == 0) {
                        kept[k].push_back({end, hash});
                    }
                }
                from += count - back;
            }
        };
    });
    std::unordered_map<std::uint64_t, std::uint64_t> seen;  // fingerprint -> its last end
    std::vector<std::pair<ByteSpan, std::uint64_t>> runs;   // the equal runs, with their distance
    for (std::size_t k = 0; k < pieces && runs.size() < MOST_RUNS; ++k) {
        for (const Print& print : kept[k]) {
            const std::uint64_t end = print.end;
            const auto [it, first] = seen.try_emplace(print.hash, end);
            if (first) {
                continue;
            }
            const std::uint64_t distance = end - it->second;
            it->second = end;
            const bool covered = std::any_of(runs.begin(), runs.end(), [&](const auto& run) {
                return run.second == distance && end > run.first.from && end <= run.first.to;
            });
            if (distance < MIN_WRITTEN_TWICE || covered || runs.size() >= MOST_RUNS) {
                continue;
            }
            const ByteSpan run = equal_run(source, data_offset, size, end - 1, distance);
            runs.emplace_back(run, distance);
        }
    }
    // Written twice in a row: the equal run spans a whole copy. Its second
    // copy is left out, which any shift within the run would give alike.
    std::vector<ByteSpan> found;
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [run, distance] : runs) {
        if (run.to - run.from >= distance && found.size() < MOST_FOUND) {
            found.push_back({run.from, run.from + distance});
        }
    }
    return found;
}

ResyncSearch::ResyncSearch(const ByteSource& source, const Entry& entry, std::uint64_t data_size,
                           std::vector<ByteSpan> zero_runs,
                           const std::filesystem::path* record_beside)
    : source_(source),
      entry_(entry),
      size_(data_size),
      zeros_(std::move(zero_runs)),
      record_beside_(record_beside),
      budget_(data_size) {}

std::shared_ptr<ScratchFile> ResyncSearch::record_trial() {
    // Each holds a descriptor and a trial's output while the search lives.
    constexpr unsigned MAX_RECORDED_TRIALS = 4;
    if (record_beside_ == nullptr || recorded_trials_.fetch_add(1) >= MAX_RECORDED_TRIALS) {
        return nullptr;
    }
    try {
        return std::make_shared<ScratchFile>(*record_beside_);
    } catch (const ZipRepairError&) {
        return nullptr;  // decoded again instead
    }
}

const ByteSpan* ResyncSearch::zero_run_after(std::uint64_t bit) const {
    for (const ByteSpan& run : zeros_) {
        if (run.from * 8 >= bit) {
            return &run;
        }
    }
    return nullptr;
}

bool ResyncSearch::proven(const Decoding& trial) const {
    return trial.end == BitInflater::Event::stream_end
               ? trial.end_bit / 8 + END_SLACK >= size_ || record_follows(trial.end_bit)
           : trial.end == BitInflater::Event::input_end ? trial.blocks > 0
                                                        : trial.blocks >= 2;
}

bool ResyncSearch::record_follows(std::uint64_t bit) const {
    // A stream may end well before the data does: a copy that skipped a
    // stretch, so that the next records fill the recorded size. Garbage
    // that seems to end a stream seldom has one of them right after it.
    const std::uint64_t at = (bit + 7) / 8;
    std::array<char, 4> signature{};
    if (at + signature.size() > size_) {
        return false;
    }
    source_.read(entry_.data_offset + at, signature.data(), signature.size());
    const auto is = [&](char third, char fourth) {
        return signature[0] == 'P' && signature[1] == 'K' && signature[2] == third &&
               signature[3] == fourth;
    };
    // A local header, a data descriptor, the central directory (APPNOTE 4.3).
    return is(3, 4) || is(7, 8) || is(1, 2) || is(6, 6) || is(5, 6);
}

bool ResyncSearch::inside_stored_block(std::uint64_t bit, const ByteSpan& run) const {
    std::array<char, 5> head{};
    const std::uint64_t first = bit / 8;
    const std::uint64_t aligned = (bit + 3 + 7) / 8;
    if (aligned + 4 > size_) {
        return false;
    }
    source_.read(entry_.data_offset + first, head.data(), 1);
    if (((static_cast<unsigned char>(head[0]) >> (bit % 8 + 1)) & 3) != 0 && bit % 8 < 6) {
        return false;
    }
    source_.read(entry_.data_offset + aligned, head.data() + 1, 4);
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(head[i]));
    };
    const unsigned length = byte(1) | byte(2) << 8;
    if ((length ^ (byte(3) | byte(4) << 8)) != 0xFFFF) {
        return false;
    }
    return run.from >= aligned + 4 && run.to <= aligned + 4 + length;
}

Decoding ResyncSearch::decode(DecoderPair& with, std::uint64_t start, const std::string& history,
                              bool keep_windows, bool use_memo, std::uint64_t header_bit,
                              ScratchFile* record) {
    BitInflater& inflater = with.main;
    BitInflater& shadow = with.shadow;
    Decoding result;
    const ByteSpan* run = zero_run_after(start);
    result.limit_bit = run ? run->from * 8 : end_bit();
    if (header_bit == NO_BIT) {
        inflater.start(start, history, result.limit_bit);
        result.last_starts[1].bit = start;
    } else if (inflater.start_inside(header_bit, start, history, result.limit_bit)) {
        result.last_starts[1].bit = header_bit;
    } else {
        result.end_bit = start;
        return result;
    }
    result.last_starts[1].crc = crc32_start();
    if (keep_windows) {
        result.last_starts[1].window = history;
    }
    // A trial is decoded a second time with the other filler, until the two
    // agree: from there on its output is the same whatever came before, and
    // its CRC-32 spares planning that part.
    bool shadowed = use_memo;
    if (shadowed) {
        const std::string other(DEFLATE_WINDOW, '\xFF');
        shadowed = header_bit == NO_BIT
                       ? (shadow.start(start, other, result.limit_bit), true)
                       : shadow.start_inside(header_bit, start, other, result.limit_bit);
    }
    std::string shadow_buffer(shadowed ? CHUNK : 0, '\0');
    std::uint64_t agreeing = 0;
    std::uint32_t agreed_crc = crc32_start();
    std::string buffer(CHUNK, '\0');
    std::uint32_t crc = result.last_starts[1].crc;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>
        starts;  // block starts passed and the output before each, for the memo
    std::uint64_t spent_to = start;
    std::uint64_t output_spent = 0;
    // While decoding through a zero run: the outcome had it been damage.
    struct Probe {
        Decoding result;
        std::size_t starts = 0;
    };
    std::optional<Probe> probe;
    for (;;) {
        std::size_t produced = 0;
        const auto event = inflater.next(buffer, produced);
        if (record != nullptr && produced > 0) {
            record->append({buffer.data(), produced});
        }
        if (keep_windows && produced > 0) {
            crc = crc32_update(crc, {buffer.data(), produced});
        }
        if (result.agreed_at != NO_BIT) {
            agreed_crc = crc32_update(agreed_crc, {buffer.data(), produced});
            if (result.agreed_bytes && produced > 0) {
                result.agreed_bytes->append({buffer.data(), produced});
            }
        } else if (shadowed && produced > 0) {
            bool shadow_ended = false;
            const std::size_t other =
                decode_into(shadow, std::span<char>(shadow_buffer.data(), produced), shadow_ended);
            std::size_t alike = 0;  // the run of agreeing bytes at the chunk's end
            while (alike < other &&
                   buffer[produced - 1 - alike] == shadow_buffer[produced - 1 - alike]) {
                ++alike;
            }
            shadowed = other == produced;
            agreeing = alike == produced ? agreeing + alike : alike;
            if (shadowed && agreeing >= DEFLATE_WINDOW) {
                result.agreed_at = inflater.output();
                result.agreed_bytes = record_trial();
            }
        }
        const std::uint64_t at = inflater.bit();
        // Only trials are searches with a budget; output counts too, as
        // highly repetitive data gives a thousand bytes for every one read.
        if (use_memo && (at > spent_to || inflater.output() > output_spent)) {
            const std::uint64_t cost =
                (at > spent_to ? at - spent_to : 0) + 8 * (inflater.output() - output_spent);
            output_spent = inflater.output();
            if (!budget_.spend(cost)) {
                result.end = BitInflater::Event::error;
                result.end_bit = at;
                result.output = inflater.output();
                return result;
            }
            spent_to = std::max(spent_to, at);
        }
        if (event == BitInflater::Event::output_full) {
            continue;
        }
        if (event == BitInflater::Event::block_end) {
            ++result.blocks;
            if (use_memo && !probe) {
                if (const auto known = good_.find(at); known != good_.end()) {
                    result.end = known->second.end;
                    result.end_bit = known->second.end_bit;
                    result.limit_bit = known->second.limit_bit;
                    result.output = inflater.output() + known->second.output;
                    // The earlier trial's agreement holds here only if this
                    // decoding went through where that trial started.
                    std::optional<std::uint64_t> before_start;
                    if (known->second.trial_start == start) {
                        before_start = 0;
                    }
                    for (const auto& [bit, before] : starts) {
                        if (bit == known->second.trial_start) {
                            before_start = before;
                        }
                    }
                    result.agreed_at = known->second.agreed_from == NO_BIT || !before_start
                                           ? NO_BIT
                                           : *before_start + known->second.agreed_from;
                    result.agreed_crc = known->second.agreed_crc;
                    if (result.agreed_at != NO_BIT) {
                        result.agreed_bytes = known->second.agreed_bytes;
                    }
                    result.last_starts[1].bit = known->second.last_block;
                    return result;
                }
                if (bad_.count(at) != 0) {
                    result.end = BitInflater::Event::error;
                    result.end_bit = at;
                    result.output = inflater.output();
                    return result;
                }
                if (starts.size() < MAX_MEMO) {
                    starts.emplace_back(at, inflater.output());
                }
            }
            result.last_starts[0] = std::move(result.last_starts[1]);
            result.last_starts[1].bit = at;
            result.last_starts[1].output = inflater.output();
            result.last_starts[1].crc = crc;
            if (keep_windows) {
                result.block_starts.push_back({at, inflater.output(), crc, {}});
                result.last_starts[1].window = inflater.window();
            }
            continue;
        }
        const auto go_past = [&] {
            run = zero_run_after(run->to * 8);
            result.limit_bit = run ? run->from * 8 : end_bit();
            inflater.extend(result.limit_bit);
            if (shadowed) {
                shadow.extend(result.limit_bit);
            }
        };
        if (probe &&
            (event == BitInflater::Event::input_end || event == BitInflater::Event::stream_end) &&
            inflater.output() - probe->result.output >=
                GENUINE_ZEROS_EXPANSION * (run->to - run->from)) {
            // Zeros that decode a thousandfold are how deflate writes long
            // runs of repeated bytes: data, not damage.
            probe.reset();
            if (event == BitInflater::Event::input_end) {
                go_past();
                continue;
            }
        } else if (probe) {
            // Damage: the piece ends where the zeros start.
            result = std::move(probe->result);
            starts.resize(probe->starts);
            result.agreed_at = NO_BIT;
            result.agreed_bytes.reset();
            break;
        } else if (event == BitInflater::Event::input_end && run && result.limit_bit < end_bit()) {
            if (inside_stored_block(result.last_starts[1].bit, *run)) {
                // Zeros inside a stored block are data as they are.
                go_past();
                continue;
            }
            // Decoded on through the zeros, to tell data from damage.
            probe.emplace();
            probe->result = result;
            probe->result.end = event;
            probe->result.end_bit = at;
            probe->result.output = inflater.output();
            if (keep_windows) {
                probe->result.crc = crc;
                probe->result.window = inflater.window();
            }
            probe->starts = starts.size();
            result.limit_bit = run->to * 8;
            inflater.extend(result.limit_bit);
            if (shadowed) {
                shadow.extend(result.limit_bit);
            }
            continue;
        }
        result.end = event;
        result.end_bit = at;
        result.output = inflater.output();
        if (keep_windows) {
            result.crc = crc;
            result.window = inflater.window();
        }
        result.agreed_crc = agreed_crc;
        break;
    }
    if (use_memo) {
        const bool good = result.end == BitInflater::Event::stream_end ||
                          (result.end == BitInflater::Event::input_end && result.blocks > 0);
        for (const auto& [bit, before] : starts) {
            if (good && good_.size() < MAX_MEMO) {
                good_[bit] = {result.output - before,
                              result.end,
                              result.end_bit,
                              result.limit_bit,
                              start,
                              result.agreed_at,
                              result.agreed_crc,
                              result.last_starts[1].bit,
                              result.agreed_bytes};
            } else if (!good && bad_.size() < MAX_MEMO) {
                bad_.insert(bit);
            }
        }
    }
    return result;
}

std::optional<Decoding> ResyncSearch::find_resync(DecoderPair& with, std::uint64_t from,
                                                  std::uint64_t& next_from) {
    const std::string filler(DEFLATE_WINDOW, '\0');
    std::string bytes;
    while (from < end_bit() && !budget_.exhausted()) {
        for (const ByteSpan& zeros : zeros_) {
            if (from >= zeros.from * 8 && from < zeros.to * 8) {
                from = zeros.to * 8;
            }
        }
        // A chunk of the data with room for a header at its last bit.
        const std::uint64_t first = from / 8;
        const std::uint64_t count =
            std::min<std::uint64_t>(size_ - first, CHUNK + LONGEST_BLOCK_HEADER);
        bytes.resize(static_cast<std::size_t>(count));
        source_.read(entry_.data_offset + first, bytes.data(), bytes.size());
        const std::uint64_t chunk_end = std::min<std::uint64_t>(first + CHUNK, size_) * 8;
        if (!budget_.spend(chunk_end - from)) {
            break;
        }
        std::uint64_t at = from - first * 8;
        for (;;) {
            const std::uint64_t found = find_block_header(bytes, at, chunk_end - first * 8);
            if (found == NO_BIT) {
                break;
            }
            const std::uint64_t candidate = first * 8 + found;
            Decoding trial = decode(with, candidate, filler, false, true);
            if (proven(trial)) {
                next_from = candidate + 1;
                return trial;
            }
            if (budget_.exhausted()) {
                return std::nullopt;
            }
            at = found + 1;
        }
        from = chunk_end;
    }
    return std::nullopt;
}

std::uint64_t ResyncSearch::symbol_sync(std::uint64_t header_bit, std::uint64_t from) const {
    constexpr std::uint64_t MAX_BLOCK_REACH = 1 << 20;  // bytes from the header to from
    const std::uint64_t first = header_bit / 8;
    if (from / 8 - first > MAX_BLOCK_REACH || from >= end_bit()) {
        return NO_BIT;
    }
    std::string bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(from / 8 + 8 * 1024, size_) - first),
        '\0');
    source_.read(entry_.data_offset + first, bytes.data(), bytes.size());
    const std::uint64_t sync = find_symbol_sync(bytes, header_bit - first * 8, from - first * 8);
    return sync == NO_BIT ? NO_BIT : sync + first * 8;
}

bool ResyncSearch::pickup_within_block(std::uint64_t header_bit, std::uint64_t damage_bit,
                                       std::uint64_t sync,
                                       const std::vector<std::uint64_t>& headers_before) const {
    constexpr std::uint64_t MAX_READ = 4 << 20;  // bytes from the earliest header to sync
    constexpr std::uint64_t SYNC_REACH = 1 << 20;
    if (headers_before.empty() || sync <= header_bit) {
        return true;
    }
    const std::uint64_t earliest =
        std::min(header_bit, *std::min_element(headers_before.begin(), headers_before.end()));
    const std::uint64_t first = earliest / 8;
    if (sync / 8 - first > MAX_READ) {
        return true;
    }
    std::string bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(sync / 8 + SYNC_REACH, size_) - first),
        '\0');
    source_.read(entry_.data_offset + first, bytes.data(), bytes.size());
    const std::uint64_t shift = first * 8;

    // Only a writer that puts one count in every block but the last says
    // how many the damaged block holds; other writers' counts vary too
    // much for a bound.
    std::uint64_t most = 0;
    std::size_t counted = 0;
    std::vector<HuffmanBlock::SymbolStart> symbols;
    for (const std::uint64_t header : headers_before) {
        HuffmanBlock block;
        if (header < header_bit && block.read(bytes, header - shift) && block.symbols(symbols)) {
            if (counted > 0 && symbols.size() != most) {
                return true;
            }
            most = symbols.size();
            ++counted;
        }
    }
    HuffmanBlock damaged;
    if (counted < 2 || !damaged.read(bytes, header_bit - shift)) {
        return true;
    }
    std::uint64_t count = 0;
    for (std::uint64_t bit = damaged.first_symbol(); count <= most;) {
        const HuffmanBlock::Symbol symbol = damaged.decode(bit);
        if (!symbol.valid || symbol.end_of_block || symbol.end_bit > damage_bit - shift) {
            break;
        }
        ++count;
        bit = symbol.end_bit;
    }
    for (std::uint64_t bit = sync - shift; count <= most;) {
        const HuffmanBlock::Symbol symbol = damaged.decode(bit);
        if (!symbol.valid) {
            break;
        }
        ++count;
        if (symbol.end_of_block) {
            break;
        }
        bit = symbol.end_bit;
    }
    return count <= most;
}

}  // namespace zip_repair::detail

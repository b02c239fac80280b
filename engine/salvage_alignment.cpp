#include "salvage_alignment.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <span>

#include "deflate_blocks.h"
#include "lost_span_fill.h"

namespace zip_repair::detail {

namespace {

// How much of a piece's output its pairs are taken from, and how much of
// its data beyond its start is read for them: enough for thousands of
// pairs, while the history still shows in the output.
constexpr std::size_t EVIDENCE_OUTPUT = 256 * 1024;
constexpr std::uint64_t EVIDENCE_INPUT = 1 << 20;
// The farthest before a piece's start the header of the block it starts
// inside may lie, for the pairs to be read.
constexpr std::uint64_t MOST_HEADER_DISTANCE = 4 << 20;
// A match this long may have been cut by the format, not by the data.
constexpr std::uint16_t LONGEST_MATCH = 258;
constexpr std::size_t CHUNK = 64 * 1024;
// The pairs of each piece tried against every split: an even sample of
// them where there are more, fewer where the splits are many. A few
// hundred pairs already tell the right split by a wide margin.
constexpr std::uint64_t MOST_PAIRS = 1024;
constexpr std::uint64_t LEAST_PAIRS = 64;
constexpr std::uint64_t MOST_CHECKS = std::uint64_t{1} << 23;
// The most splits tried (a few hundred times the gaps a few hundred bytes
// of damage leave), for a bounded time and some 20 MiB.
constexpr std::uint64_t MOST_SPLITS = std::uint64_t{1} << 20;
// The splits that best explain the sample, tried against every pair.
constexpr std::uint64_t FINALISTS = 32;
// A split is taken with at least this many pairs checked, at most one in
// MOST_SLIPS of them equal, and every other finalist with at least
// LEAST_EQUAL_AGAINST equal ones, four times the rate.
constexpr std::uint32_t LEAST_CHECKED = 128;
constexpr std::uint32_t MOST_SLIPS = 128;
constexpr std::uint32_t LEAST_EQUAL_AGAINST = 8;

TracedValue history_byte(std::int64_t from) {
    return from >= -static_cast<std::int64_t>(DEFLATE_WINDOW) ? static_cast<TracedValue>(from)
                                                              : UNKNOWN_BYTE;
}

// The next block header from bit on, within bytes: a Huffman block read
// into block (true), or stored blocks' bytes appended to out as known ones
// until one is, the stream ends or out holds most.
bool next_block(std::string_view bytes, std::uint64_t& bit, HuffmanBlock& block, bool& last,
                std::vector<TracedValue>& out, std::size_t most) {
    for (;;) {
        if (bit + 3 > bytes.size() * 8) {
            return false;
        }
        const auto header = static_cast<unsigned>(
            static_cast<unsigned char>(bytes[static_cast<std::size_t>(bit / 8)]) >> (bit % 8) |
            (bit / 8 + 1 < bytes.size() ? static_cast<unsigned>(static_cast<unsigned char>(
                                              bytes[static_cast<std::size_t>(bit / 8 + 1)]))
                                              << (8 - bit % 8)
                                        : 0u));
        last = (header & 1) != 0;
        const unsigned type = header >> 1 & 3;
        if (type == 1 || type == 2) {
            if (!block.read(bytes, bit)) {
                return false;
            }
            bit = block.first_symbol();
            return true;
        }
        if (type != 0) {
            return false;
        }
        const std::uint64_t at = (bit + 3 + 7) / 8;
        if (at + 4 > bytes.size()) {
            return false;
        }
        const auto byte = [&](std::uint64_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
        };
        const unsigned length = byte(at) | byte(at + 1) << 8;
        if ((length ^ (byte(at + 2) | byte(at + 3) << 8)) != 0xFFFF) {
            return false;
        }
        for (std::uint64_t i = at + 4; i < at + 4 + length && i < bytes.size(); ++i) {
            if (out.size() == most) {
                return false;
            }
            out.push_back(static_cast<TracedValue>(byte(i)));
        }
        if (last || at + 4 + length > bytes.size()) {
            return false;
        }
        bit = (at + 4 + length) * 8;
    }
}

// The pairs of the piece's first output, decoded a symbol at a time with
// each byte kept as a value or as the history byte it copies.
void read_pairs(const ByteSource& source, const Entry& entry, std::uint64_t data_size,
                const PieceBits& piece, PieceEvidence& evidence) {
    const std::uint64_t first_bit = piece.header_bit != NO_BIT ? piece.header_bit : piece.start_bit;
    if (first_bit > piece.start_bit || piece.start_bit - first_bit > MOST_HEADER_DISTANCE * 8) {
        return;
    }
    const std::uint64_t base = first_bit / 8;
    const std::uint64_t end =
        std::min({data_size, piece.limit_bit / 8, piece.start_bit / 8 + EVIDENCE_INPUT});
    if (end <= base) {
        return;
    }
    std::string bytes(static_cast<std::size_t>(end - base), '\0');
    source.read(entry.data_offset + base, bytes.data(), bytes.size());
    const std::size_t most =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.length, EVIDENCE_OUTPUT));
    std::vector<TracedValue> out;
    out.reserve(most);
    HuffmanBlock block;
    bool last = false;
    std::uint64_t bit = piece.start_bit - base * 8;
    if (piece.header_bit != NO_BIT) {
        if (!block.read(bytes, piece.header_bit - base * 8)) {
            return;
        }
        last = (static_cast<unsigned char>(
                    bytes[static_cast<std::size_t>((piece.header_bit - base * 8) / 8)]) >>
                    (piece.header_bit % 8) &
                1) != 0;
    } else if (!next_block(bytes, bit, block, last, out, most)) {
        return;
    }
    // Where each match's source ends and where the match does, in out.
    std::vector<std::pair<std::int64_t, std::int64_t>> ends;
    while (out.size() < most) {
        const HuffmanBlock::Symbol symbol = block.decode(bit);
        if (!symbol.valid) {
            break;
        }
        bit = symbol.end_bit;
        if (symbol.end_of_block) {
            if (last || !next_block(bytes, bit, block, last, out, most)) {
                break;
            }
            continue;
        }
        if (symbol.distance == 0) {
            out.push_back(symbol.literal);
            continue;
        }
        const auto at = static_cast<std::int64_t>(out.size());
        for (std::int64_t i = 0; i < symbol.length && out.size() < most; ++i) {
            const std::int64_t from = at + i - symbol.distance;
            out.push_back(from >= 0 ? out[static_cast<std::size_t>(from)] : history_byte(from));
        }
        if (symbol.length < LONGEST_MATCH) {
            ends.emplace_back(at + symbol.length - symbol.distance, at + symbol.length);
        }
    }
    for (const auto& [from, to] : ends) {
        if (to >= static_cast<std::int64_t>(out.size())) {
            continue;
        }
        const TracedValue a = from >= 0 ? out[static_cast<std::size_t>(from)] : history_byte(from);
        const TracedValue b = out[static_cast<std::size_t>(to)];
        if (a != UNKNOWN_BYTE && b != UNKNOWN_BYTE && (a < 0 || b < 0)) {
            evidence.differ.emplace_back(a, b);
        }
    }
}

void start(BitInflater& inflater, const PieceBits& piece, std::string_view history) {
    inflater.decode_whole_blocks(true);
    if (piece.header_bit == NO_BIT) {
        inflater.start(piece.start_bit, history, piece.limit_bit);
    } else {
        inflater.start_inside(piece.header_bit, piece.start_bit, history, piece.limit_bit);
    }
}

// The piece's last 32 KiB, each byte's value or the history byte it
// copies: decoded against three histories that tell the offsets, until 32
// KiB in a row no longer depend on them.
void trace_window(const ByteSource& source, const Entry& entry, std::uint64_t data_size,
                  const PieceBits& piece, PieceEvidence& evidence) {
    const TracingHistories histories =
        tracing_histories(std::string(DEFLATE_WINDOW, '\0'), std::string(DEFLATE_WINDOW, '\1'));
    BitInflater low(source, entry.data_offset, data_size);
    auto inverted = std::make_unique<BitInflater>(source, entry.data_offset, data_size);
    auto high = std::make_unique<BitInflater>(source, entry.data_offset, data_size);
    start(low, piece, histories.low);
    start(*inverted, piece, histories.inverted);
    start(*high, piece, histories.high);
    std::vector<TracedValue> ring(DEFLATE_WINDOW, UNKNOWN_BYTE);
    std::string a(CHUNK, '\0');
    std::string b(CHUNK, '\0');
    std::string c(CHUNK, '\0');
    std::vector<TracedByte> traced;
    std::uint64_t done = 0;
    std::uint64_t known_in_a_row = 0;
    while (done < piece.length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, CHUNK));
        bool ended = false;
        const std::size_t got = decode_into(low, std::span<char>(a.data(), want), ended);
        traced.clear();
        if (inverted) {
            bool other_ended = false;
            if (decode_into(*inverted, std::span<char>(b.data(), got), other_ended) != got ||
                decode_into(*high, std::span<char>(c.data(), got), other_ended) != got) {
                return;
            }
            trace_lost_copies({a.data(), got}, {b.data(), got}, {c.data(), got}, traced);
        }
        for (std::size_t i = 0; i < got; ++i) {
            TracedValue value = static_cast<unsigned char>(a[i]);
            if (inverted && !traced[i].known()) {
                value = -static_cast<TracedValue>(DEFLATE_WINDOW - traced[i].lost);
                known_in_a_row = 0;
            } else {
                ++known_in_a_row;
            }
            ring[static_cast<std::size_t>((done + i) % DEFLATE_WINDOW)] = value;
        }
        done += got;
        if (known_in_a_row >= DEFLATE_WINDOW) {
            inverted.reset();
            high.reset();
        }
        if (got < want) {
            break;
        }
    }
    if (done != piece.length) {
        return;
    }
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(done, DEFLATE_WINDOW));
    evidence.window.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        evidence.window[i] = ring[static_cast<std::size_t>((done - size + i) % DEFLATE_WINDOW)];
    }
}

}  // namespace

PieceEvidence piece_evidence(const ByteSource& source, const Entry& entry, std::uint64_t data_size,
                             const PieceBits& piece, bool want_window) {
    PieceEvidence evidence;
    evidence.length = piece.length;
    read_pairs(source, entry, data_size, piece, evidence);
    if (want_window) {
        trace_window(source, entry, data_size, piece, evidence);
    }
    return evidence;
}

std::optional<LostSplit> split_lost_bytes(std::string_view head_window, const PieceEvidence& middle,
                                          const PieceEvidence& tail, std::uint64_t lost_total) {
    const std::size_t pairs = middle.differ.size() + tail.differ.size();
    if (middle.window.empty() || pairs == 0) {
        return std::nullopt;
    }
    if (lost_total >= MOST_SPLITS) {
        return std::nullopt;
    }
    const std::uint64_t candidates = lost_total + 1;
    const std::uint64_t sample =
        std::max(LEAST_PAIRS, std::min(MOST_PAIRS, MOST_CHECKS / 2 / candidates));
    const auto step_for = [&](std::size_t count) {
        return static_cast<std::size_t>(std::max<std::uint64_t>(1, (count + sample - 1) / sample));
    };
    const std::size_t middle_step = step_for(middle.differ.size());
    const std::size_t tail_step = step_for(tail.differ.size());
    // The sample, a pair at a time over the splits under which both its
    // bytes can be known: contiguous runs of the head and the window.
    std::vector<std::uint32_t> sampled_checked(candidates);
    std::vector<std::uint32_t> sampled_equal(candidates);
    // The middle piece's pairs checked, as steps: where each run of splits
    // starts (+1) and ends (-1).
    std::vector<std::int32_t> checked_from(candidates + 1);
    const auto* const head = reinterpret_cast<const unsigned char*>(head_window.data());
    const std::int64_t head_size = static_cast<std::int64_t>(head_window.size());
    const std::int64_t window_size = static_cast<std::int64_t>(middle.window.size());
    const std::int64_t middle_length = static_cast<std::int64_t>(middle.length);
    const auto last = static_cast<std::int64_t>(lost_total);
    // The byte k before the middle piece under split first: -1 where unknown.
    const auto head_byte = [&](std::int64_t k, std::int64_t first) -> int {
        const std::int64_t j = k - first;
        return j >= 1 && j <= head_size ? head[head_size - j] : -1;
    };
    // The byte k before the tail under split first.
    const auto tail_byte = [&](std::int64_t k, std::int64_t first) -> int {
        const std::int64_t j = k - (last - first);  // before the middle piece's end
        if (j < 1) {
            return -1;
        }
        if (j <= window_size) {
            const TracedValue w = middle.window[static_cast<std::size_t>(window_size - j)];
            return w >= 0              ? w
                   : w == UNKNOWN_BYTE ? -1
                                       : head_byte(-static_cast<std::int64_t>(w), first);
        }
        return window_size == middle_length ? head_byte(j - middle_length, first) : -1;
    };
    const auto count_checked = [&](std::int64_t from, std::int64_t to) {
        if (from <= to) {
            checked_from[static_cast<std::size_t>(from)] += 1;
            checked_from[static_cast<std::size_t>(to + 1)] -= 1;
        }
    };
    const auto add_middle = [&](const std::pair<TracedValue, TracedValue>& pair) {
        const auto [a, b] = pair;
        if (a >= 0 || b >= 0) {
            // One byte known: a run of the head against it.
            const int value = a >= 0 ? a : b;
            const std::int64_t k = -static_cast<std::int64_t>(a >= 0 ? b : a);
            const std::int64_t from = std::max<std::int64_t>(0, k - head_size);
            const std::int64_t to = std::min(last, k - 1);
            const auto byte = static_cast<unsigned char>(value);
            std::uint32_t* const equal = sampled_equal.data();
            for (std::int64_t first = from; first <= to; ++first) {
                equal[first] += head[head_size - k + first] == byte ? 1u : 0u;
            }
            count_checked(from, to);
            return;
        }
        const std::int64_t ka = -static_cast<std::int64_t>(a);
        const std::int64_t kb = -static_cast<std::int64_t>(b);
        const std::int64_t from = std::max<std::int64_t>(0, std::max(ka, kb) - head_size);
        const std::int64_t to = std::min(last, std::min(ka, kb) - 1);
        std::uint32_t* const equal = sampled_equal.data();
        for (std::int64_t first = from; first <= to; ++first) {
            equal[first] += head[head_size - ka + first] == head[head_size - kb + first] ? 1u : 0u;
        }
        count_checked(from, to);
    };
    const auto add_tail = [&](const std::pair<TracedValue, TracedValue>& pair) {
        const auto [a, b] = pair;
        // Under splits before from, the history byte lies in the gap
        // before the tail.
        std::int64_t from = 0;
        for (const TracedValue side : {a, b}) {
            if (side < 0) {
                from = std::max(from, last + 1 + static_cast<std::int64_t>(side));
            }
        }
        if ((a >= 0) != (b >= 0)) {
            // One byte known: a run of the middle piece's window against
            // it, from its end back, as long as the window reaches.
            const int value = a >= 0 ? a : b;
            const std::int64_t k = -static_cast<std::int64_t>(a >= 0 ? b : a);
            const std::int64_t to = std::min(last, last - k + window_size);
            const TracedValue* const window = middle.window.data();
            std::uint32_t* const checked = sampled_checked.data();
            std::uint32_t* const equal = sampled_equal.data();
            for (std::int64_t first = from; first <= to; ++first) {
                TracedValue w = window[window_size - k + last - first];
                if (w < 0) {
                    w = w == UNKNOWN_BYTE ? -1 : head_byte(-static_cast<std::int64_t>(w), first);
                }
                checked[first] += w >= 0 ? 1u : 0u;
                equal[first] += w == value ? 1u : 0u;
            }
            from = std::max(from, to + 1);
        }
        for (std::int64_t first = from; first <= last; ++first) {
            const int x = a >= 0 ? a : tail_byte(-static_cast<std::int64_t>(a), first);
            const int y = b >= 0 ? b : tail_byte(-static_cast<std::int64_t>(b), first);
            const bool known = x >= 0 && y >= 0;
            sampled_checked[static_cast<std::size_t>(first)] += known ? 1 : 0;
            sampled_equal[static_cast<std::size_t>(first)] += known && x == y ? 1 : 0;
        }
    };
    for (std::size_t i = 0; i < middle.differ.size(); i += middle_step) {
        add_middle(middle.differ[i]);
    }
    for (std::size_t i = 0; i < tail.differ.size(); i += tail_step) {
        add_tail(tail.differ[i]);
    }
    // Pairs checked and found equal under one split.
    struct Tally {
        std::uint32_t checked = 0;
        std::uint32_t equal = 0;
    };
    std::vector<Tally> sampled(candidates);
    double all_checked = 0;
    double all_equal = 0;
    std::int32_t middle_checked = 0;
    for (std::uint64_t first = 0; first < candidates; ++first) {
        middle_checked += checked_from[first];
        sampled[first] = {sampled_checked[first] + static_cast<std::uint32_t>(middle_checked),
                          sampled_equal[first]};
        all_checked += sampled[first].checked;
        all_equal += sampled[first].equal;
    }
    if (all_checked == 0) {
        return std::nullopt;
    }
    // How often a pair comes out equal where the split is wrong: what the
    // splits show on the whole, nearly all of them wrong. Placed rightly, a
    // pair is equal only where the writer cut a match short: the splits are
    // ranked by the log-likelihood of that against chance.
    const double chance = std::clamp(all_equal / all_checked, 1.0 / 256, 0.95);
    const double slip = chance / 16;
    const auto score = [&](const Tally& t) {
        return t.equal * std::log(slip / chance) +
               static_cast<double>(t.checked - t.equal) * std::log((1 - slip) / (1 - chance));
    };
    std::vector<std::uint64_t> ranked(candidates);
    std::iota(ranked.begin(), ranked.end(), std::uint64_t{0});
    const std::size_t finalists =
        static_cast<std::size_t>(std::min<std::uint64_t>(candidates, FINALISTS));
    std::partial_sort(
        ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(finalists), ranked.end(),
        [&](std::uint64_t a, std::uint64_t b) { return score(sampled[a]) > score(sampled[b]); });
    // The best splits tried against every pair.
    std::vector<std::pair<std::uint64_t, Tally>> full;
    for (std::size_t i = 0; i < finalists; ++i) {
        const auto first = static_cast<std::int64_t>(ranked[i]);
        Tally t;
        const auto count = [&](int x, int y) {
            t.checked += x >= 0 && y >= 0 ? 1 : 0;
            t.equal += x >= 0 && x == y ? 1 : 0;
        };
        for (const auto& [a, b] : middle.differ) {
            count(a >= 0 ? a : head_byte(-static_cast<std::int64_t>(a), first),
                  b >= 0 ? b : head_byte(-static_cast<std::int64_t>(b), first));
        }
        for (const auto& [a, b] : tail.differ) {
            count(a >= 0 ? a : tail_byte(-static_cast<std::int64_t>(a), first),
                  b >= 0 ? b : tail_byte(-static_cast<std::int64_t>(b), first));
        }
        full.emplace_back(ranked[i], t);
    }
    std::sort(full.begin(), full.end(),
              [&](const auto& a, const auto& b) { return score(a.second) > score(b.second); });
    const auto [best, found] = full.front();
    // Taken only where the pairs all but never come out equal under it, and
    // every other finalist shows them equal far more often.
    if (found.checked < LEAST_CHECKED || found.equal * MOST_SLIPS > found.checked) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < full.size(); ++i) {
        const Tally& other = full[i].second;
        if (other.equal < LEAST_EQUAL_AGAINST || static_cast<double>(other.equal) * found.checked <
                                                     4.0 * (found.equal + 1) * other.checked) {
            return std::nullopt;
        }
    }
    LostSplit split;
    split.before_middle = best;
    split.tail_history_known = true;
    const auto first = static_cast<std::int64_t>(best);
    for (std::int64_t k = last - first + 1;
         k <= static_cast<std::int64_t>(DEFLATE_WINDOW) && split.tail_history_known; ++k) {
        const std::int64_t j = k - (last - first);
        if (j <= window_size) {
            const TracedValue w = middle.window[static_cast<std::size_t>(window_size - j)];
            split.tail_history_known =
                w >= 0 ||
                (w != UNKNOWN_BYTE && head_byte(-static_cast<std::int64_t>(w), first) >= 0);
        }
    }
    return split;
}

}  // namespace zip_repair::detail

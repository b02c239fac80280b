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
constexpr std::uint32_t LEAST_CHECKED_IN_EACH = 32;  // of each piece's pairs
constexpr std::uint32_t MOST_SLIPS = 128;
constexpr std::uint32_t LEAST_EQUAL_AGAINST = 8;
// The neighbours' test: a head of at least this many bytes to learn from;
// a split taken where its pairs gain at least LEAST_GAIN_PER_PAIR nats
// each on average, and the next finalist falls short of it by
// LEAST_GAIN_AHEAD of its gain.
constexpr std::size_t NEIGHBOUR_MODEL_BYTES = 4096;
constexpr double LEAST_GAIN_PER_PAIR = 0.25;
constexpr double LEAST_GAIN_AHEAD = 0.5;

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
        const std::optional<unsigned> length = stored_block_length(bytes, bit);
        if (!length) {
            return false;
        }
        const std::uint64_t at = (bit + 3 + 7) / 8;
        const auto byte = [&](std::uint64_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
        };
        for (std::uint64_t i = at + 4; i < at + 4 + *length && i < bytes.size(); ++i) {
            if (out.size() == most) {
                return false;
            }
            out.push_back(static_cast<TracedValue>(byte(i)));
        }
        if (last || at + 4 + *length > bytes.size()) {
            return false;
        }
        bit = (at + 4 + *length) * 8;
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
    TracedValue before = history_byte(-1);
    for (const TracedValue byte : out) {
        const bool inside_one_copy = before < 0 && byte == before + 1;
        if (before != UNKNOWN_BYTE && byte != UNKNOWN_BYTE && (before < 0 || byte < 0) &&
            !inside_one_copy) {
            evidence.neighbours.emplace_back(before, byte);
        }
        before = byte;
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

// The bytes before the middle piece and before the tail under each split
// of the lost bytes (first: those lost before the middle piece).
class Splits {
public:
    Splits(std::string_view head_window, const PieceEvidence& middle, std::uint64_t lost_total)
        : head_(reinterpret_cast<const unsigned char*>(head_window.data())),
          head_size_(static_cast<std::int64_t>(head_window.size())),
          middle_(middle),
          window_size_(static_cast<std::int64_t>(middle.window.size())),
          last_(static_cast<std::int64_t>(lost_total)) {}

    std::int64_t last() const { return last_; }

    // The byte k before the middle piece: -1 where unknown.
    int before_middle(std::int64_t k, std::int64_t first) const {
        const std::int64_t j = k - first;
        return j >= 1 && j <= head_size_ ? head_[head_size_ - j] : -1;
    }
    int before_middle(TracedValue value, std::int64_t first) const {
        return value >= 0 ? value : before_middle(-static_cast<std::int64_t>(value), first);
    }
    // The byte k before the tail.
    int before_tail(std::int64_t k, std::int64_t first) const {
        const std::int64_t j = k - (last_ - first);  // before the middle piece's end
        if (j < 1) {
            return -1;
        }
        if (j <= window_size_) {
            const TracedValue w = middle_.window[static_cast<std::size_t>(window_size_ - j)];
            return w >= 0 ? w : w == UNKNOWN_BYTE ? -1 : before_middle(w, first);
        }
        return window_size_ == static_cast<std::int64_t>(middle_.length)
                   ? before_middle(j - window_size_, first)
                   : -1;
    }
    int before_tail(TracedValue value, std::int64_t first) const {
        return value >= 0 ? value : before_tail(-static_cast<std::int64_t>(value), first);
    }

    // Calls visit(first, x, y) for every split under which both bytes of a
    // pair of the middle piece (or of the tail) are known.
    template <class Visit>
    void each_split(const std::pair<TracedValue, TracedValue>& pair, bool in_tail,
                    Visit&& visit) const {
        std::int64_t from = 0;
        std::int64_t to = last_;
        for (const TracedValue side : {pair.first, pair.second}) {
            if (side < 0 && in_tail) {
                from = std::max(from, last_ + 1 + static_cast<std::int64_t>(side));
            } else if (side < 0) {
                from = std::max(from, -static_cast<std::int64_t>(side) - head_size_);
                to = std::min(to, -static_cast<std::int64_t>(side) - 1);
            }
        }
        for (std::int64_t first = from; first <= to; ++first) {
            const int x =
                in_tail ? before_tail(pair.first, first) : before_middle(pair.first, first);
            const int y =
                in_tail ? before_tail(pair.second, first) : before_middle(pair.second, first);
            if (x >= 0 && y >= 0) {
                visit(first, x, y);
            }
        }
    }

private:
    const unsigned char* head_;
    std::int64_t head_size_;
    const PieceEvidence& middle_;
    std::int64_t window_size_;
    std::int64_t last_;
};

// Every pair-th of count, so that about sample of them are taken.
std::size_t every(std::size_t count, std::uint64_t sample) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, (count + sample - 1) / sample));
}

// The split the matches' ends pin: under it the pairs all but never come
// out equal, and every other finalist shows them equal far more often.
std::optional<std::uint64_t> split_by_match_ends(const Splits& splits, const PieceEvidence& middle,
                                                 const PieceEvidence& tail, std::uint64_t sample) {
    const auto candidates = static_cast<std::size_t>(splits.last() + 1);
    struct Tally {
        std::uint32_t checked = 0;
        std::uint32_t equal = 0;
    };
    std::vector<Tally> sampled(candidates);
    const auto count_in = [](std::vector<Tally>& into) {
        return [&into](std::int64_t first, int x, int y) {
            Tally& t = into[static_cast<std::size_t>(first)];
            ++t.checked;
            t.equal += x == y ? 1 : 0;
        };
    };
    const std::size_t middle_step = every(middle.differ.size(), sample);
    const std::size_t tail_step = every(tail.differ.size(), sample);
    for (std::size_t i = 0; i < middle.differ.size(); i += middle_step) {
        splits.each_split(middle.differ[i], false, count_in(sampled));
    }
    for (std::size_t i = 0; i < tail.differ.size(); i += tail_step) {
        splits.each_split(tail.differ[i], true, count_in(sampled));
    }
    double all_checked = 0;
    double all_equal = 0;
    for (const Tally& t : sampled) {
        all_checked += t.checked;
        all_equal += t.equal;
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
    std::vector<std::size_t> ranked(candidates);
    std::iota(ranked.begin(), ranked.end(), std::size_t{0});
    const std::size_t finalists = std::min<std::size_t>(candidates, FINALISTS);
    std::partial_sort(
        ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(finalists), ranked.end(),
        [&](std::size_t a, std::size_t b) { return score(sampled[a]) > score(sampled[b]); });
    // The finalists tried against every pair.
    struct Finalist {
        std::size_t split;
        Tally all;
        Tally in_middle;
        Tally in_tail;
    };
    std::vector<Finalist> full;
    for (std::size_t i = 0; i < finalists; ++i) {
        const auto first = static_cast<std::int64_t>(ranked[i]);
        Tally in_middle;
        Tally in_tail;
        const auto count = [&](Tally& t, int x, int y) {
            t.checked += x >= 0 && y >= 0 ? 1 : 0;
            t.equal += x >= 0 && x == y ? 1 : 0;
        };
        for (const auto& [a, b] : middle.differ) {
            count(in_middle, splits.before_middle(a, first), splits.before_middle(b, first));
        }
        for (const auto& [a, b] : tail.differ) {
            count(in_tail, splits.before_tail(a, first), splits.before_tail(b, first));
        }
        full.push_back({ranked[i],
                        {in_middle.checked + in_tail.checked, in_middle.equal + in_tail.equal},
                        in_middle,
                        in_tail});
    }
    std::sort(full.begin(), full.end(),
              [&](const Finalist& a, const Finalist& b) { return score(a.all) > score(b.all); });
    const Tally& found = full.front().all;
    if (found.checked < LEAST_CHECKED || found.equal * MOST_SLIPS > found.checked) {
        return std::nullopt;
    }
    // Each piece on its own too: the tail's few pairs must not hide among
    // the middle piece's many (a tail placed against the middle piece's
    // end, wrongly where the middle piece is not as long as decoded).
    for (const Tally* part : {&full.front().in_middle, &full.front().in_tail}) {
        if (part->checked < LEAST_CHECKED_IN_EACH ||
            part->equal * MOST_SLIPS > part->checked + MOST_SLIPS) {
            return std::nullopt;
        }
    }
    for (std::size_t i = 1; i < full.size(); ++i) {
        const Tally& other = full[i].all;
        if (other.equal < LEAST_EQUAL_AGAINST || static_cast<double>(other.equal) * found.checked <
                                                     4.0 * (found.equal + 1) * other.checked) {
            return std::nullopt;
        }
    }
    return full.front().split;
}

// The split the neighbours pin, for writers that cut matches short: how
// much more likely each pair is as neighbours than as two bytes drawn
// apart (by the head's own pairs of neighbours), summed under each split;
// taken where the best sum is large for its pairs and far ahead of every
// other finalist's.
std::optional<std::uint64_t> split_by_neighbours(const Splits& splits, std::string_view head_window,
                                                 const PieceEvidence& middle,
                                                 const PieceEvidence& tail, std::uint64_t sample) {
    std::vector<std::uint32_t> pair_counts(256 * 256);
    std::vector<std::uint32_t> byte_counts(256);
    for (std::size_t i = 1; i < head_window.size(); ++i) {
        ++pair_counts[static_cast<unsigned char>(head_window[i - 1]) * 256 +
                      static_cast<unsigned char>(head_window[i])];
        ++byte_counts[static_cast<unsigned char>(head_window[i - 1])];
    }
    if (head_window.size() < NEIGHBOUR_MODEL_BYTES) {
        return std::nullopt;
    }
    const auto total = static_cast<double>(head_window.size() - 1);
    // log P(y | x) - log P(y), smoothed.
    std::vector<float> gain(256 * 256);
    for (std::size_t x = 0; x < 256; ++x) {
        for (std::size_t y = 0; y < 256; ++y) {
            gain[x * 256 + y] = static_cast<float>(
                std::log((pair_counts[x * 256 + y] + 0.5) / (byte_counts[x] + 128.0)) -
                std::log((byte_counts[y] + 0.5) / (total + 128.0)));
        }
    }
    const auto candidates = static_cast<std::size_t>(splits.last() + 1);
    struct Sum {
        double gain = 0;
        std::uint32_t pairs = 0;
    };
    const auto add_to = [&](std::vector<Sum>& into) {
        return [&into, &gain](std::int64_t first, int x, int y) {
            Sum& sum = into[static_cast<std::size_t>(first)];
            sum.gain += gain[static_cast<std::size_t>(x) * 256 + static_cast<std::size_t>(y)];
            ++sum.pairs;
        };
    };
    std::vector<Sum> sampled(candidates);
    const std::size_t middle_step = every(middle.neighbours.size(), sample);
    const std::size_t tail_step = every(tail.neighbours.size(), sample);
    for (std::size_t i = 0; i < middle.neighbours.size(); i += middle_step) {
        splits.each_split(middle.neighbours[i], false, add_to(sampled));
    }
    for (std::size_t i = 0; i < tail.neighbours.size(); i += tail_step) {
        splits.each_split(tail.neighbours[i], true, add_to(sampled));
    }
    std::vector<std::size_t> ranked(candidates);
    std::iota(ranked.begin(), ranked.end(), std::size_t{0});
    const std::size_t finalists = std::min<std::size_t>(candidates, FINALISTS);
    std::partial_sort(
        ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(finalists), ranked.end(),
        [&](std::size_t a, std::size_t b) { return sampled[a].gain > sampled[b].gain; });
    struct Finalist {
        std::size_t split;
        Sum all;
        Sum in_middle;
        Sum in_tail;
    };
    std::vector<Finalist> full;
    for (std::size_t i = 0; i < finalists; ++i) {
        const auto first = static_cast<std::int64_t>(ranked[i]);
        Sum in_middle;
        Sum in_tail;
        const auto add = [&](Sum& sum, int x, int y) {
            if (x >= 0 && y >= 0) {
                sum.gain += gain[static_cast<std::size_t>(x) * 256 + static_cast<std::size_t>(y)];
                ++sum.pairs;
            }
        };
        for (const auto& [a, b] : middle.neighbours) {
            add(in_middle, splits.before_middle(a, first), splits.before_middle(b, first));
        }
        for (const auto& [a, b] : tail.neighbours) {
            add(in_tail, splits.before_tail(a, first), splits.before_tail(b, first));
        }
        full.push_back({ranked[i],
                        {in_middle.gain + in_tail.gain, in_middle.pairs + in_tail.pairs},
                        in_middle,
                        in_tail});
    }
    std::sort(full.begin(), full.end(),
              [](const Finalist& a, const Finalist& b) { return a.all.gain > b.all.gain; });
    const Sum& found = full.front().all;
    const double second = full.size() > 1 ? full[1].all.gain : 0;
    if (found.pairs < LEAST_CHECKED || found.gain < LEAST_GAIN_PER_PAIR * found.pairs ||
        found.gain - second < LEAST_GAIN_AHEAD * std::max(found.gain, 1.0)) {
        return std::nullopt;
    }
    // Each piece on its own too, as with the matches' ends.
    for (const Sum* part : {&full.front().in_middle, &full.front().in_tail}) {
        if (part->pairs < LEAST_CHECKED_IN_EACH ||
            part->gain < LEAST_GAIN_PER_PAIR / 2 * part->pairs) {
            return std::nullopt;
        }
    }
    return full.front().split;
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
    if (middle.window.empty() || lost_total >= MOST_SPLITS) {
        return std::nullopt;
    }
    const std::uint64_t sample =
        std::max(LEAST_PAIRS, std::min(MOST_PAIRS, MOST_CHECKS / 2 / (lost_total + 1)));
    const Splits splits(head_window, middle, lost_total);
    std::optional<std::uint64_t> best = split_by_match_ends(splits, middle, tail, sample);
    if (!best) {
        best = split_by_neighbours(splits, head_window, middle, tail, sample);
    }
    if (!best) {
        return std::nullopt;
    }
    LostSplit split;
    split.before_middle = *best;
    split.tail_history_known = true;
    const auto first = static_cast<std::int64_t>(*best);
    const std::int64_t last = splits.last();
    const auto window_size = static_cast<std::int64_t>(middle.window.size());
    for (std::int64_t k = last - first + 1;
         k <= static_cast<std::int64_t>(DEFLATE_WINDOW) && split.tail_history_known; ++k) {
        const std::int64_t j = k - (last - first);
        if (j <= window_size) {
            const TracedValue w = middle.window[static_cast<std::size_t>(window_size - j)];
            split.tail_history_known =
                w >= 0 || (w != UNKNOWN_BYTE && splits.before_middle(w, first) >= 0);
        }
    }
    return split;
}

}  // namespace zip_repair::detail

#include "lost_span_fill.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "parallel.h"
#include "salvage_crc.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t HISTORY = 32 * 1024;

// Context slots: a known byte (< 256), a lost one (LOST | its offset), or
// nothing there (before the output's start or after its end).
constexpr std::uint16_t NOTHING = 0x100;
constexpr std::uint16_t LOST = 0x8000;
constexpr std::size_t SIDE = 4;  // context bytes the model looks at on each side
// Known bytes kept on each side of a run of unknown ones, to find the run's
// whole content in the known bytes.
constexpr std::size_t BORDER = 16;
constexpr std::size_t ANCHOR = 4;  // border bytes a match is looked up by
// Runs recorded for each lost byte, and in all; matches looked at per run.
// The evidence of many copies adds up: a lost byte in text is often copied
// hundreds of times, each with other surroundings.
constexpr std::uint8_t MAX_RUNS_EACH = 200;
constexpr std::size_t MAX_RUNS = 32 * 1024;
constexpr std::size_t MAX_RUN_LENGTH = 4 * 1024;
constexpr std::size_t MAX_RUN_BYTES = 512 * 1024;  // lost bytes held by all runs together
constexpr std::size_t MAX_MATCHES = 256;
// Values a run's votes keep for each of its bytes, the heaviest: the rest
// weigh little, and the votes kept stay within 5 for each run byte. Not
// 4: in source code the right value is often the fifth heaviest of a run,
// and dropping it lost a quarter of the bytes after damage in block 1.
constexpr std::size_t MAX_VALUES_KEPT = 5;
// Places looked at for all runs in one sweep, which bounds the matching's
// time whatever the entry (each run looks at MIN_MATCHES at least, and
// there are at most MAX_RUNS of them).
constexpr std::size_t MAX_PLACES = std::size_t{1} << 22;
constexpr std::size_t MIN_MATCHES = 16;
// Runs matched, and lost bytes weighed, on a thread in one go: enough to
// outweigh handing them out.
constexpr std::size_t RUNS_A_SHARE = 64;
constexpr std::size_t BYTES_A_SHARE = 256;
// A run whose known bytes on both sides and length are found together in
// the known bytes: what lies between there is strong evidence; a match on
// one side only says less, and only of the bytes next to it.
constexpr std::size_t MAX_WHOLE_MATCH = 64;
constexpr std::size_t ONE_SIDE_REACH = 8;
constexpr float WHOLE_MATCH_WEIGHT = 80.0f;
constexpr float ONE_SIDE_WEIGHT = 4.0f;

// Copies of one lost byte looked at closely: enough evidence in text, and a
// bound on the work whatever the tail holds.
constexpr std::size_t MAX_CONTEXTS = 16;
// Known bytes the model learns from, and every how many one is kept aside to
// test how predictable the entry is.
constexpr std::uint64_t MAX_TRAINING = 1 << 16;
constexpr std::uint64_t SAMPLE_EVERY = 8;
// Known bytes runs of unknown ones are looked for in: at most this many
// before the history, and the traced bytes after them up to the whole (at
// least a quarter MiB of them). A MiB before the damage holds the earlier
// rows of a table or the earlier lines of a text, which a tail copies most;
// where little comes before the history, the traced bytes take a MiB.
constexpr std::uint64_t MAX_PRECEDING = 1 << 20;
constexpr std::uint64_t MAX_CORPUS = (1 << 20) + (1 << 18);
constexpr std::uint64_t MAX_TRACED_CORPUS = 1 << 20;
constexpr std::size_t MAX_SAMPLES = 32 * 1024;
// The share of sampled bytes the model must predict, each from the others,
// for the entry to be guessed at all: random or compressed data scores
// nearly nothing, text and records of fixed layout well over half.
constexpr double MIN_PREDICTED = 0.3;
// Unreferenced lost bytes (nothing in the tail copies them) are filled only
// in holes this short between known bytes and referenced ones, unless zeros
// are rarely right.
constexpr std::size_t MAX_UNREFERENCED_HOLE = 2;
// Sweeps over the lost bytes, each filling those whose best value beats the
// next by the margin (in summed log odds), which halves from FIRST_MARGIN
// to LAST_MARGIN: the surest first, so that the bytes next to them are
// weighed and matched with them in place. Where zeros are rarely right (text,
// source code) any evidence for a value beats a zero; elsewhere a wrong
// guess costs a zero that was often right, and only the surest are filled.
constexpr float FIRST_MARGIN = 128.0f;
constexpr float LAST_MARGIN = FIRST_MARGIN / 2048;
constexpr double ZEROS_RARE = 0.01;  // share of zero bytes in the entry
// Where zeros are often right, the later sweeps are tried only for at most
// this many lost bytes: with more, the CRC-32 never confirms them all.
constexpr std::size_t MAX_CONFIRMABLE = 1024;
// How many observations the entry's byte frequencies weigh as in a context,
// and how much a context counts that holds guessed bytes.
constexpr float CONTEXT_PRIOR = 2.0f;
constexpr float LEANING_WEIGHT = 0.25f;
// CRC-32 selection: the runner-up for each of this many of the least
// certain lost bytes, in every combination. The combinations tried (2^16)
// over 2^32 bound the chance that a wrong one matches by accident (1 in
// 65,536).
constexpr std::size_t MAX_UNCERTAIN = 16;
// Lost bytes this close together have their CRC-32 factors stepped a byte
// at a time; further apart, the factor jumps by powers of two.
constexpr std::uint64_t MAX_FACTOR_STEPS = 16;

// x^(-8 * 2^k) modulo the CRC-32 polynomial, for each k: x^(2^32 - 1) is 1.
const std::array<std::uint32_t, 64>& byte_less_powers() {
    static const std::array<std::uint32_t, 64> powers = [] {
        constexpr std::uint64_t ORDER = 0xFFFFFFFFu;
        std::array<std::uint32_t, 64> out{};
        std::uint64_t bytes = 1;  // 2^k modulo ORDER
        for (std::uint32_t& power : out) {
            power = crc32_zero_bytes_factor(ORDER - bytes);
            bytes = bytes * 2 % ORDER;
        }
        return out;
    }();
    return powers;
}

using Context = std::array<std::uint16_t, 2 * SIDE>;  // SIDE bytes before, then SIDE after

// The context shapes the model knows, most telling first: bytes on the left
// and on the right.
struct Shape {
    std::size_t left;
    std::size_t right;
};
constexpr std::array<Shape, 10> SHAPES = {
    {{4, 4}, {3, 3}, {2, 2}, {4, 0}, {0, 4}, {1, 1}, {2, 0}, {0, 2}, {1, 0}, {0, 1}}};

std::uint64_t mix(std::uint64_t key) {
    key ^= key >> 30;
    key *= 0xBF58476D1CE4E5B9ull;
    key ^= key >> 27;
    key *= 0x94D049BB133111EBull;
    return key ^ (key >> 31);
}

// The bytes a shape takes from a context, as a key; false where one of them
// is not a known (or already chosen) byte.
bool shape_key(const std::array<int, 2 * SIDE>& bytes, std::size_t shape, std::uint64_t& key) {
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < SHAPES[shape].left; ++i) {
        const int byte = bytes[SIDE - 1 - i];
        if (byte < 0) {
            return false;
        }
        packed = packed << 8 | static_cast<std::uint64_t>(byte);
    }
    for (std::size_t i = 0; i < SHAPES[shape].right; ++i) {
        const int byte = bytes[SIDE + i];
        if (byte < 0) {
            return false;
        }
        packed = packed << 8 | static_cast<std::uint64_t>(byte);
    }
    key = mix(packed + (shape + 1) * 0x9E3779B97F4A7C15ull);
    return true;
}

// The two commonest bytes seen in one context, and how often any was seen.
struct Cell {
    std::uint32_t check = 0;
    std::uint16_t total = 0;
    std::uint16_t first_count = 0;
    std::uint16_t second_count = 0;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
};

// Byte-in-context counts, in a table of fixed size that forgets the rarer of
// two contexts meeting in one place.
class ContextModel {
public:
    static constexpr std::size_t CELLS = std::size_t{1} << 18;

    // Asks for the cells of a key ahead of learning it: a byte's contexts
    // land all over the table, and their reads overlap so.
    void prefetch(std::uint64_t key) {
        if (cells_.empty()) {
            cells_.resize(CELLS);
        }
#if defined(__GNUC__)
        __builtin_prefetch(&cells_[static_cast<std::size_t>(key) & (CELLS - 2)]);
#endif
    }

    void learn(std::uint64_t key, std::uint8_t byte) {
        if (cells_.empty()) {
            cells_.resize(CELLS);
        }
        Cell& cell = place(key);
        if (cell.total == UINT16_MAX) {
            cell.total /= 2;
            cell.first_count /= 2;
            cell.second_count /= 2;
        }
        ++cell.total;
        // The two commonest, kept as a two-counter majority vote.
        if (cell.first_count > 0 && cell.first == byte) {
            ++cell.first_count;
        } else if (cell.second_count > 0 && cell.second == byte) {
            ++cell.second_count;
        } else if (cell.first_count == 0) {
            cell.first = byte;
            cell.first_count = 1;
        } else if (cell.second_count == 0) {
            cell.second = byte;
            cell.second_count = 1;
        } else {
            --cell.second_count;
        }
        if (cell.second_count > cell.first_count) {
            std::swap(cell.first, cell.second);
            std::swap(cell.first_count, cell.second_count);
        }
    }

    const Cell* find(std::uint64_t key) const {
        if (cells_.empty()) {
            return nullptr;
        }
        const std::size_t at = static_cast<std::size_t>(key) & (CELLS - 1);
        const auto check = static_cast<std::uint32_t>(key >> 32) | 1;
        for (const std::size_t i : {at, at ^ 1}) {
            if (cells_[i].check == check) {
                return &cells_[i];
            }
        }
        return nullptr;
    }

private:
    Cell& place(std::uint64_t key) {
        const std::size_t at = static_cast<std::size_t>(key) & (CELLS - 1);
        const auto check = static_cast<std::uint32_t>(key >> 32) | 1;
        Cell* weaker = &cells_[at];
        for (const std::size_t i : {at, at ^ 1}) {
            if (cells_[i].check == check) {
                return cells_[i];
            }
            if (cells_[i].total < weaker->total) {
                weaker = &cells_[i];
            }
        }
        *weaker = Cell{};
        weaker->check = check;
        return *weaker;
    }

    std::vector<Cell> cells_;
};

struct Sample {
    Context context;
    std::uint8_t value;
};

// Unknown bytes one after another in the output, the known ones around them
// (-1 where not known).
struct Run {
    std::array<int, BORDER> left{};
    std::array<int, BORDER> right{};
    std::vector<std::uint16_t> lost;
};

// One run's vote for one of its lost bytes.
struct RunVote {
    std::uint16_t lost;
    std::uint8_t value;
    float weight;
};

// One run's votes, one for each byte and value, in that order.
void sum_votes(std::vector<RunVote>& votes) {
    const auto key = [](const RunVote& vote) { return vote.lost << 8 | vote.value; };
    // Weights of one byte and value are few and close: their order of
    // adding up hardly matters, but it is the same on every run.
    std::sort(votes.begin(), votes.end(),
              [&](const RunVote& a, const RunVote& b) { return key(a) < key(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < votes.size(); ++i) {
        if (kept > 0 && votes[kept - 1].lost == votes[i].lost &&
            votes[kept - 1].value == votes[i].value) {
            votes[kept - 1].weight += votes[i].weight;
        } else {
            votes[kept++] = votes[i];
        }
    }
    votes.resize(kept);
    votes.shrink_to_fit();
}

// A lost byte's votes from matched runs: value and weight.
using Votes = std::vector<std::pair<std::uint8_t, float>>;

void add_vote(Votes& votes, std::uint8_t value, float weight) {
    for (auto& [voted, sum] : votes) {
        if (voted == value) {
            sum += weight;
            return;
        }
    }
    votes.emplace_back(value, weight);
}

// Where each run of ANCHOR known bytes occurs in a text, newest first, the
// places of each hash side by side: a look-up reads them in a row rather
// than following a chain from place to place.
class AnchorIndex {
public:
    static constexpr std::size_t HEAD_BITS = 16;
    static constexpr std::size_t HEADS = std::size_t{1} << HEAD_BITS;

    // known_ahead: how many known bytes in a row start at each byte of text.
    AnchorIndex(std::string_view text, const std::vector<std::uint8_t>& known_ahead)
        : text_(text), first_(HEADS + 1, 0) {
        for (std::size_t start = 0; start + ANCHOR <= text.size(); ++start) {
            if (known_ahead[start] >= ANCHOR) {
                ++first_[hash(text.substr(start, ANCHOR)) + 1];
            }
        }
        for (std::size_t head = 0; head < HEADS; ++head) {
            first_[head + 1] += first_[head];
        }
        places_.resize(first_[HEADS]);
        std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
        for (std::size_t start = text.size() - std::min(text.size(), ANCHOR) + 1; start-- > 0;) {
            if (known_ahead[start] >= ANCHOR) {
                places_[next[hash(text.substr(start, ANCHOR))]++] =
                    static_cast<std::uint32_t>(start);
            }
        }
    }

    // Calls found(start) for places where anchor occurs, the newest first,
    // looking at up to most of them.
    template <typename Found>
    void find(std::string_view anchor, std::size_t most, Found found) const {
        const std::size_t head = hash(anchor);
        const std::size_t end = std::min<std::size_t>(first_[head + 1], first_[head] + most);
        for (std::size_t i = first_[head]; i < end; ++i) {
            const std::uint32_t at = places_[i];

            if (std::memcmp(text_.data() + at, anchor.data(), ANCHOR) == 0) {
                found(static_cast<std::size_t>(at));
            }
        }
    }

private:
    static std::size_t hash(std::string_view bytes) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data(), ANCHOR);
        return (value * 2654435761u) >> (32 - HEAD_BITS);
    }

    std::string_view text_;
    std::vector<std::uint32_t> first_;   // per hash, where its places begin
    std::vector<std::uint32_t> places_;  // by hash, newest first
};

// The known bytes runs of unknown ones are looked for in: the output before
// the history, then the traced bytes, indexed once.
struct Corpus {
    Corpus(std::string_view preceding, std::string_view traced,
           const std::vector<bool>& traced_known)
        : text(std::string(preceding) + std::string(traced)),
          known_ahead(ahead(preceding.size(), traced_known)),
          index(text, known_ahead) {}
    static std::vector<std::uint8_t> ahead(std::size_t preceding, const std::vector<bool>& traced) {
        std::vector<std::uint8_t> out(preceding + traced.size() + 1, 0);
        for (std::size_t i = out.size() - 1; i-- > 0;) {
            const bool known = i < preceding || traced[i - preceding];
            out[i] = known ? static_cast<std::uint8_t>(std::min(out[i + 1] + 1, 0xFF)) : 0;
        }
        return out;
    }
    // Whether count bytes from from are all known (count < 256).
    bool all_known(std::size_t from, std::size_t count) const {
        return from + count <= text.size() && (count == 0 || known_ahead[from] >= count);
    }
    std::string text;
    std::vector<std::uint8_t> known_ahead;  // known bytes in a row from each, up to 255
    AnchorIndex index;
};

}  // namespace

TracingHistories tracing_histories(std::string_view history, std::string_view lost) {
    TracingHistories out{std::string(history), std::string(history), std::string(history)};
    for (std::size_t i = 0; i < history.size() && i < lost.size(); ++i) {
        if (lost[i] != 0) {
            out.low[i] = static_cast<char>(i & 0xFF);
            out.inverted[i] = static_cast<char>(~i & 0xFF);
            out.high[i] = static_cast<char>(i >> 8);
        }
    }
    return out;
}

void trace_lost_copies(std::string_view low, std::string_view inverted, std::string_view high,
                       std::vector<TracedByte>& out) {
    out.reserve(out.size() + low.size());
    for (std::size_t i = 0; i < low.size(); ++i) {
        TracedByte traced;
        if (low[i] == inverted[i]) {
            traced.value = static_cast<std::uint8_t>(low[i]);
        } else {
            traced.lost = static_cast<std::uint16_t>(static_cast<std::uint8_t>(low[i]) |
                                                     static_cast<std::uint8_t>(high[i]) << 8);
        }
        out.push_back(traced);
    }
}

struct LostSpanFiller::State {
    std::int64_t history_offset;
    std::uint64_t output_size;
    unsigned max_threads = 0;

    // The traced bytes not yet looked at: codes for [first, first + size).
    std::vector<std::uint16_t> pending;
    std::uint64_t pending_first = 0;  // stream position of pending[0]
    std::uint64_t done = 0;           // stream positions looked at

    // Per lost byte: how many output bytes copy it (itself included), the
    // sum of their CRC-32 factors, whether the tail copies it at all, and
    // the contexts of its first copies.
    std::vector<std::uint64_t> copies = std::vector<std::uint64_t>(HISTORY, 0);
    std::vector<std::uint32_t> factors = std::vector<std::uint32_t>(HISTORY, 0);
    std::vector<bool> referenced = std::vector<bool>(HISTORY, false);
    std::vector<std::vector<Context>> contexts = std::vector<std::vector<Context>>(HISTORY);

    // x^(8 * (output_size - 1 - factor_at)), where some lost byte was last.
    std::optional<std::uint64_t> factor_at;
    std::uint32_t factor = 0;

    // The known bytes among the first MAX_TRAINING, by stream position, and
    // the runs of unknown ones with what surrounds them.
    std::string traced_text;
    std::vector<bool> traced_known;
    std::string preceding;  // known output before the history
    // Made as soon as the traced bytes it holds are in, so that its making
    // overlaps the decodings that trace the rest.
    std::unique_ptr<const Corpus> search_corpus;
    std::vector<Run> runs;
    std::unordered_set<std::uint64_t> run_hashes;
    std::optional<Run> open_run;
    std::size_t run_bytes = 0;
    std::vector<std::uint8_t> runs_of = std::vector<std::uint8_t>(HISTORY, 0);

    ContextModel model;
    std::uint64_t trained = 0;       // traced bytes learnt
    std::uint64_t learnt_bytes = 0;  // all bytes learnt
    std::vector<Sample> samples;
    std::array<std::uint64_t, 256> byte_counts{};  // of the known bytes learnt from
    std::uint64_t bytes_counted = 0;               // their sum
    bool preceding_learnt = false;

    // How much text runs are looked for in. After damage near the start,
    // with little text before the history, the traced bytes are all there
    // is to learn the entry's phrases from.
    std::uint64_t corpus_limit() const {
        return preceding.size() < MAX_TRAINING ? MAX_TRACED_CORPUS : MAX_CORPUS;
    }

    // Whether the lost byte at this history offset is a byte of the output.
    bool in_output(std::uint16_t lost) const {
        return history_offset + static_cast<std::int64_t>(lost) >= 0;
    }

    std::uint32_t factor_for(std::uint64_t output_at) {
        if (!factor_at || output_at < *factor_at) {
            factor = crc32_zero_bytes_factor(output_size - 1 - output_at);
        } else if (output_at - *factor_at <= MAX_FACTOR_STEPS) {
            for (std::uint64_t at = *factor_at; at < output_at; ++at) {
                factor = crc32_one_byte_less(factor);
            }
        } else {
            const std::uint64_t distance = output_at - *factor_at;
            for (std::size_t bit = 0; bit < 64; ++bit) {
                if ((distance >> bit & 1) != 0) {
                    factor = crc32_after_zeros(factor, byte_less_powers()[bit]);
                }
            }
        }
        factor_at = output_at;
        return factor;
    }

    Context context_at(std::size_t index) const {
        Context context;
        for (std::size_t i = 0; i < SIDE; ++i) {
            const std::size_t distance =
                SIDE - i;  // the stream keeps SIDE bytes before the next to look at
            context[i] = index >= distance ? pending[index - distance] : NOTHING;
            const std::size_t after = index + 1 + i;
            context[SIDE + i] = after < pending.size() ? pending[after] : NOTHING;
        }
        return context;
    }

    // Known bytes of a context as bytes, lost ones that are not in the
    // output (or not guessed) and missing ones as -1.
    std::array<int, 2 * SIDE> resolve(const Context& context,
                                      const std::vector<int>* guesses) const {
        std::array<int, 2 * SIDE> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint16_t code = context[i];
            if (code < NOTHING) {
                bytes[i] = code;
            } else if ((code & LOST) != 0 && guesses != nullptr) {
                bytes[i] = (*guesses)[code & ~LOST];
            } else {
                bytes[i] = -1;
            }
        }
        return bytes;
    }

    // A border byte: its value where known, -2 - its offset where it is a
    // fillable lost byte, -1 otherwise.
    int known_byte(std::size_t index) const {
        if (index >= pending.size()) {
            return -1;
        }
        const std::uint16_t code = pending[index];
        if (code < NOTHING) {
            return code;
        }
        return (code & LOST) != 0 && in_output(code & ~LOST) ? -2 - (code & ~LOST) : -1;
    }

    void close_run(std::size_t index) {
        Run& run = *open_run;
        for (std::size_t i = 0; i < BORDER; ++i) {
            run.right[i] = known_byte(index + i);
        }
        bool wanted = false;
        std::uint64_t hash = run.lost.size();
        for (const std::uint16_t lost : run.lost) {
            wanted = wanted || runs_of[lost] < MAX_RUNS_EACH;
            hash = mix(hash + lost);
        }
        for (std::size_t i = 0; i < BORDER; ++i) {
            hash = mix(hash + static_cast<std::uint64_t>(run.left[i] + 1) * 0x10001u +
                       static_cast<std::uint64_t>(run.right[i] + 1));
        }
        // A copy of a run with the same surroundings tells nothing new.
        // Only runs that can still be kept are remembered, so that a long
        // tail cannot grow the set once the runs are full.
        wanted = wanted && runs.size() < MAX_RUNS && run_bytes + run.lost.size() <= MAX_RUN_BYTES &&
                 run_hashes.insert(hash).second;
        if (wanted) {
            run_bytes += run.lost.size();
            for (const std::uint16_t lost : run.lost) {
                runs_of[lost] =
                    static_cast<std::uint8_t>(std::min<int>(runs_of[lost] + 1, UINT8_MAX));
            }
            runs.push_back(std::move(run));
        }
        open_run.reset();
    }

    void look_at(std::size_t index) {
        const std::uint64_t position = pending_first + index;
        const std::uint16_t code = pending[index];
        const auto output_at = static_cast<std::int64_t>(position) + history_offset;
        if (!search_corpus && position + preceding.size() < corpus_limit()) {
            traced_text.push_back(code < NOTHING ? static_cast<char>(code) : '\0');
            traced_known.push_back(code < NOTHING);
        }
        const bool fillable = (code & LOST) != 0 && in_output(code & ~LOST) && output_at >= 0 &&
                              static_cast<std::uint64_t>(output_at) < output_size;
        if (open_run && (!fillable || open_run->lost.size() >= MAX_RUN_LENGTH)) {
            close_run(index);
        }
        if ((code & LOST) != 0) {
            const std::uint16_t lost = code & ~LOST;
            if (!fillable) {
                return;
            }
            if (!open_run) {
                open_run.emplace();
                for (std::size_t i = 0; i < BORDER; ++i) {
                    open_run->left[i] = index + i >= BORDER ? known_byte(index + i - BORDER) : -1;
                }
            }
            open_run->lost.push_back(lost);
            ++copies[lost];
            factors[lost] ^= factor_for(static_cast<std::uint64_t>(output_at));
            if (position >= HISTORY) {
                referenced[lost] = true;
            }
            if (contexts[lost].size() < MAX_CONTEXTS) {
                // A copy in the same surroundings as one kept tells nothing
                // new: copies of copies repeat them.
                const Context context = context_at(index);
                if (std::find(contexts[lost].begin(), contexts[lost].end(), context) ==
                    contexts[lost].end()) {
                    contexts[lost].push_back(context);
                }
            }
            return;
        }
        if (code >= NOTHING || trained >= MAX_TRAINING) {
            return;
        }
        learn_at(context_at(index), static_cast<std::uint8_t>(code));
        ++trained;
    }

    // The model learns a known byte in its context.
    void learn_at(const Context& context, std::uint8_t value) {
        const auto bytes = resolve(context, nullptr);
        std::array<std::uint64_t, SHAPES.size()> keys{};
        std::array<bool, SHAPES.size()> shaped{};
        bool learnt = false;
        for (std::size_t shape = 0; shape < SHAPES.size(); ++shape) {
            shaped[shape] = shape_key(bytes, shape, keys[shape]);
            if (shaped[shape]) {
                model.prefetch(keys[shape]);
                learnt = true;
            }
        }
        for (std::size_t shape = 0; shape < SHAPES.size(); ++shape) {
            if (shaped[shape]) {
                model.learn(keys[shape], value);
            }
        }
        ++byte_counts[value];
        ++bytes_counted;
        if (learnt && ++learnt_bytes % SAMPLE_EVERY == 0 && samples.size() < MAX_SAMPLES) {
            samples.push_back({context, value});
        }
    }

    // The last MAX_TRAINING bytes of the output before the history, learnt
    // as well: text free of unknown bytes, next to the damage.
    void learn_preceding() {
        const std::size_t from =
            preceding.size() - std::min<std::size_t>(preceding.size(), MAX_TRAINING);
        for (std::size_t i = from + SIDE; i + SIDE < preceding.size(); ++i) {
            Context context;
            for (std::size_t k = 0; k < SIDE; ++k) {
                context[k] = static_cast<std::uint8_t>(preceding[i - SIDE + k]);
                context[SIDE + k] = static_cast<std::uint8_t>(preceding[i + 1 + k]);
            }
            learn_at(context, static_cast<std::uint8_t>(preceding[i]));
        }
    }

    // Looks at the pending bytes that have their right-hand context, or at
    // all of them at the end; keeps the left-hand context of what is next.
    void advance(bool at_end) {
        std::size_t index = static_cast<std::size_t>(done - pending_first);
        const std::size_t until =
            at_end ? pending.size()
                   : pending.size() - std::min<std::size_t>(pending.size(), BORDER);
        for (; index < until; ++index) {
            look_at(index);
        }
        if (at_end && open_run) {
            close_run(index);
        }
        done = pending_first + index;
        // The model learns the bytes before the history once it has learnt
        // all the traced ones it takes, as at the end.
        if (!preceding_learnt && (trained >= MAX_TRAINING || at_end)) {
            learn_preceding();
            preceding_learnt = true;
        }
        if (!search_corpus && (done + preceding.size() >= corpus_limit() || at_end)) {
            search_corpus = std::make_unique<const Corpus>(preceding, traced_text, traced_known);
            std::string().swap(traced_text);
            std::vector<bool>().swap(traced_known);
        }
        const std::size_t keep_from = index - std::min<std::size_t>(index, BORDER);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(keep_from));
        pending_first += keep_from;
    }

    // The evidence of one lost byte's copies for each value: summed log
    // odds against the bytes the contexts did not name; guesses supply the
    // lost neighbours chosen so far.
    bool weigh(std::uint16_t lost, const std::vector<int>& guesses, const Votes& votes,
               bool name_zero, std::array<float, 256>& score,
               std::vector<std::uint8_t>& named) const {
        bool any = !votes.empty();
        if (name_zero) {
            named.push_back(0);
            score[0] = 1e-9f;  // named, no evidence yet
        }
        for (const auto& [value, weight] : votes) {
            if (score[value] == 0.0f) {
                named.push_back(value);
            }
            score[value] += weight;
        }
        // The values the contexts name, then each context's evidence for
        // each of them: how much likelier the value is there than in the
        // entry at large. A context that was seen often without a value
        // speaks against it; one that leans on guessed neighbours counts
        // for less.
        std::array<const Cell*, MAX_CONTEXTS> cells{};
        std::array<bool, MAX_CONTEXTS> leaning{};
        const std::vector<Context>& seen = contexts[lost];
        for (std::size_t c = 0; c < seen.size(); ++c) {
            const auto known = resolve(seen[c], nullptr);
            const auto bytes = resolve(seen[c], &guesses);
            for (std::size_t shape = 0; shape < SHAPES.size(); ++shape) {
                std::uint64_t key = 0;
                if (!shape_key(bytes, shape, key)) {
                    continue;
                }
                const Cell* cell = model.find(key);
                if (cell == nullptr) {
                    continue;
                }
                std::uint64_t unused = 0;
                leaning[c] = !shape_key(known, shape, unused);
                cells[c] = cell;
                for (const auto& [value, count] : {std::pair{cell->first, cell->first_count},
                                                   std::pair{cell->second, cell->second_count}}) {
                    if (count > 0 && score[value] == 0.0f) {
                        named.push_back(value);
                        score[value] = 1e-9f;  // named, no evidence yet
                    }
                }
                any = true;
                break;
            }
        }
        // A value a context did not name is as likely there as the rest of
        // the context's count shared out by the entry's frequencies: its
        // evidence is the same whatever the value, worked out once.
        const auto prior_of = [&](std::uint8_t value) {
            return static_cast<float>((static_cast<double>(byte_counts[value]) + 0.5) /
                                      (static_cast<double>(bytes_counted) + 128.0));
        };
        float unnamed = 0;
        for (std::size_t c = 0; c < seen.size(); ++c) {
            const Cell* cell = cells[c];
            if (cell == nullptr) {
                continue;
            }
            const float total = static_cast<float>(cell->total);
            const float rest = std::max(0.0f, total - cell->first_count - cell->second_count);
            const float weight = leaning[c] ? LEANING_WEIGHT : 1.0f;
            const float other = weight * std::log((rest + CONTEXT_PRIOR) / (total + CONTEXT_PRIOR));
            unnamed += other;
            for (const auto& [value, count] : {std::pair{cell->first, cell->first_count},
                                               std::pair{cell->second, cell->second_count}}) {
                if (count > 0) {
                    const float prior = prior_of(value);
                    const float likely = (count + CONTEXT_PRIOR * prior) / (total + CONTEXT_PRIOR);
                    score[value] += weight * std::log(likely / prior) - other;
                }
            }
        }
        for (const std::uint8_t value : named) {
            score[value] += unnamed;
        }
        return any;
    }

    // Each run looked for in the known bytes: its borders and length found
    // together give the bytes between; otherwise each border tells of the
    // bytes next to it. A run's votes for one byte add up to its weight.
    // The runs that hold each lost byte or have it in a border.
    struct RunsBySlot {
        std::vector<std::uint32_t> first = std::vector<std::uint32_t>(HISTORY + 1, 0);
        std::vector<std::uint32_t> runs;
    };
    RunsBySlot runs_by_slot() const {
        RunsBySlot out;
        std::vector<std::uint32_t> seen_in(HISTORY, UINT32_MAX);
        const auto each_slot = [&](auto&& visit) {
            for (std::uint32_t r = 0; r < runs.size(); ++r) {
                const auto touch = [&](std::size_t slot) {
                    if (seen_in[slot] != r) {
                        seen_in[slot] = r;
                        visit(slot, r);
                    }
                };
                for (const std::uint16_t lost : runs[r].lost) {
                    touch(lost);
                }
                for (const auto* border : {&runs[r].left, &runs[r].right}) {
                    for (const int b : *border) {
                        if (b <= -2) {
                            touch(static_cast<std::size_t>(-2 - b));
                        }
                    }
                }
            }
        };
        each_slot([&](std::size_t slot, std::uint32_t) { ++out.first[slot + 1]; });
        for (std::size_t i = 0; i < HISTORY; ++i) {
            out.first[i + 1] += out.first[i];
        }
        out.runs.resize(out.first[HISTORY]);
        std::vector<std::uint32_t> next(out.first.begin(), out.first.end() - 1);
        std::fill(seen_in.begin(), seen_in.end(), UINT32_MAX);
        each_slot([&](std::size_t slot, std::uint32_t r) { out.runs[next[slot]++] = r; });
        return out;
    }

    // Matches the given runs afresh: each run's votes for its lost bytes
    // not yet chosen, summed by byte and value, in place of its earlier ones.
    // Runs are matched apart from each other, a share of them on each thread.
    void match_runs(ThreadTeam& team, const Corpus& known_text, const std::vector<int>& guesses,
                    const std::vector<std::uint32_t>& which, std::size_t most,
                    std::vector<std::vector<RunVote>>& run_votes) const {
        const std::size_t shares = (which.size() + RUNS_A_SHARE - 1) / RUNS_A_SHARE;
        team.for_each(shares, [&] {
            return [&, scratch = MatchScratch{}](std::size_t share) mutable {
                const std::size_t end = std::min(which.size(), (share + 1) * RUNS_A_SHARE);
                for (std::size_t i = share * RUNS_A_SHARE; i < end; ++i) {
                    match_run(known_text, guesses, runs[which[i]], most, scratch,
                              run_votes[which[i]]);
                }
            };
        });
    }

    // What matching a run needs for itself, kept from run to run.
    struct MatchScratch {
        std::string left_anchor;
        std::string right_anchor;
        // Places in the known bytes, each weighted by how far its
        // surroundings agree with the run's beyond the anchor: the longer
        // the agreement, the likelier the same words.
        std::vector<std::pair<std::size_t, float>> whole;
        std::vector<std::pair<std::size_t, float>> left_only;
        std::vector<std::pair<std::size_t, float>> right_only;
        Run run;  // with the values chosen so far in its borders
        // The votes for each byte of a run, kept as the run's once it is matched.
        std::vector<Votes> by_position;
    };

    // One run matched: its votes into out.
    void match_run(const Corpus& known_text, const std::vector<int>& guesses,
                   const Run& original_run, std::size_t most, MatchScratch& scratch,
                   std::vector<RunVote>& out) const {
        const std::string& corpus = known_text.text;
        const std::vector<std::uint8_t>& corpus_known = known_text.known_ahead;
        const AnchorIndex& index = known_text.index;
        const auto text_known = [&](std::size_t from, std::size_t count) {
            return known_text.all_known(from, count);
        };
        const auto border_string = [](const std::array<int, BORDER>& border, std::size_t from,
                                      std::string& anchor) {
            anchor.clear();
            for (std::size_t i = from; i < from + ANCHOR; ++i) {
                if (border[i] < 0) {
                    return false;
                }
                anchor.push_back(static_cast<char>(border[i]));
            }
            return true;
        };
        std::string& left_anchor = scratch.left_anchor;
        std::string& right_anchor = scratch.right_anchor;
        auto& whole = scratch.whole;
        auto& left_only = scratch.left_only;
        auto& right_only = scratch.right_only;
        Run& run = scratch.run;
        std::vector<Votes>& by_position = scratch.by_position;
        const auto keep_votes = [&] {
            bool in_order = true;
            for (std::size_t j = 0; j < by_position.size(); ++j) {
                if (by_position[j].empty()) {
                    continue;
                }
                in_order = in_order && (out.empty() || out.back().lost < run.lost[j]);
                Votes& values = by_position[j];
                if (values.size() > MAX_VALUES_KEPT) {
                    std::partial_sort(values.begin(), values.begin() + MAX_VALUES_KEPT,
                                      values.end(), [](const auto& a, const auto& b) {
                                          return a.second != b.second ? a.second > b.second
                                                                      : a.first < b.first;
                                      });
                    values.resize(MAX_VALUES_KEPT);
                }
                for (const auto& [value, weight] : values) {
                    out.push_back({run.lost[j], value, weight});
                }
                by_position[j].clear();
            }
            if (!in_order) {
                sum_votes(out);  // a lost byte twice in the run
            } else if (out.capacity() > 2 * out.size()) {
                out.shrink_to_fit();
            }
        };
        const auto agreement_weight = [](std::size_t agreeing) {
            return static_cast<float>(
                1u << std::min<std::size_t>(agreeing - std::min(agreeing, ANCHOR), 12));
        };
        const std::size_t length = original_run.lost.size();
        out.clear();
        by_position.resize(original_run.lost.size());
        run.left = original_run.left;
        run.right = original_run.right;
        for (int& b : run.left) {
            b = b >= -1 ? b : guesses[static_cast<std::size_t>(-2 - b)];
        }
        for (int& b : run.right) {
            b = b >= -1 ? b : guesses[static_cast<std::size_t>(-2 - b)];
        }
        run.lost = original_run.lost;
        // Where the corpus at middle disagrees with a value chosen inside the run.
        const auto inside_agrees = [&](std::size_t middle, std::size_t count) {
            for (std::size_t j = 0; j < count; ++j) {
                const int g = guesses[run.lost[j]];
                if (g >= 0 && static_cast<std::uint8_t>(corpus[middle + j]) != g) {
                    return false;
                }
            }
            return true;
        };
        whole.clear();
        left_only.clear();
        right_only.clear();
        const auto left_agreeing = [&](std::size_t middle) {
            std::size_t k = 0;
            while (k < BORDER && k < middle && run.left[BORDER - 1 - k] >= 0 &&
                   corpus_known[middle - 1 - k] &&
                   static_cast<std::uint8_t>(corpus[middle - 1 - k]) == run.left[BORDER - 1 - k]) {
                ++k;
            }
            return k;
        };
        const auto right_agreeing = [&](std::size_t end) {
            std::size_t k = 0;
            while (k < BORDER && end + k < corpus.size() && run.right[k] >= 0 &&
                   corpus_known[end + k] &&
                   static_cast<std::uint8_t>(corpus[end + k]) == run.right[k]) {
                ++k;
            }
            return k;
        };
        const bool has_left = border_string(run.left, BORDER - ANCHOR, left_anchor);
        const bool has_right = border_string(run.right, 0, right_anchor);
        if (has_left) {
            index.find(left_anchor, most, [&](std::size_t at) {
                const std::size_t middle = at + ANCHOR;
                const float left = agreement_weight(left_agreeing(middle));
                if (has_right && length <= MAX_WHOLE_MATCH && text_known(middle, length + ANCHOR) &&
                    corpus.compare(middle + length, ANCHOR, right_anchor) == 0 &&
                    inside_agrees(middle, length)) {
                    whole.emplace_back(middle,
                                       left * agreement_weight(right_agreeing(middle + length)));
                } else if (text_known(middle, std::min(length, ONE_SIDE_REACH))) {
                    left_only.emplace_back(middle, left);
                }
            });
        }
        if (whole.empty() && has_right) {
            index.find(right_anchor, most, [&](std::size_t at) {
                const std::size_t reach = std::min(length, ONE_SIDE_REACH);
                if (at >= reach && text_known(at - reach, reach)) {
                    right_only.emplace_back(at, agreement_weight(right_agreeing(at)));
                }
            });
        }
        const auto vote = [&](const std::vector<std::pair<std::size_t, float>>& places,
                              float weight, auto&& each_byte) {
            float total = 0;
            for (const auto& place : places) {
                total += place.second;
            }
            for (const auto& [at, place_weight] : places) {
                each_byte(at, weight * place_weight / total);
            }
        };
        if (!whole.empty()) {
            vote(whole, WHOLE_MATCH_WEIGHT, [&](std::size_t middle, float weight) {
                for (std::size_t j = 0; j < length; ++j) {
                    if (guesses[run.lost[j]] < 0) {
                        add_vote(by_position[j], static_cast<std::uint8_t>(corpus[middle + j]),
                                 weight);
                    }
                }
            });
            keep_votes();
            return;
        }
        // One side: the bytes next to it, and on past values chosen
        // inside the run while the known bytes there agree with them.
        const auto reach_into = [&](std::size_t j, std::size_t at, std::size_t& voted) {
            if (at >= corpus.size() || !corpus_known[at]) {
                return false;
            }
            const int chosen = guesses[run.lost[j]];
            if (chosen >= 0) {
                return static_cast<std::uint8_t>(corpus[at]) == chosen;
            }
            return voted++ < ONE_SIDE_REACH;
        };
        vote(left_only, ONE_SIDE_WEIGHT, [&](std::size_t middle, float weight) {
            std::size_t voted = 0;
            for (std::size_t j = 0; j < length && reach_into(j, middle + j, voted); ++j) {
                if (guesses[run.lost[j]] < 0) {
                    add_vote(by_position[j], static_cast<std::uint8_t>(corpus[middle + j]), weight);
                }
            }
        });
        vote(right_only, ONE_SIDE_WEIGHT, [&](std::size_t at, float weight) {
            std::size_t voted = 0;
            for (std::size_t j = 1; j <= length && j <= at && reach_into(length - j, at - j, voted);
                 ++j) {
                if (guesses[run.lost[length - j]] < 0) {
                    add_vote(by_position[length - j], static_cast<std::uint8_t>(corpus[at - j]),
                             weight);
                }
            }
        });
        keep_votes();
    }

    // The share of samples that are zero bytes.
    double zero_share() const {
        std::size_t zeros = 0;
        for (const Sample& sample : samples) {
            zeros += sample.value == 0 ? 1 : 0;
        }
        return samples.empty() ? 1.0
                               : static_cast<double>(zeros) / static_cast<double>(samples.size());
    }

    // The share of samples the model predicts from the others.
    double predicted_share() const {
        if (samples.empty()) {
            return 0.0;
        }
        std::size_t right = 0;
        for (const Sample& sample : samples) {
            const auto bytes = resolve(sample.context, nullptr);
            for (std::size_t shape = 0; shape < SHAPES.size(); ++shape) {
                std::uint64_t key = 0;
                const Cell* cell = shape_key(bytes, shape, key) ? model.find(key) : nullptr;
                // The sample itself was counted: only what else was seen counts.
                if (cell == nullptr || cell->total < 2) {
                    continue;
                }
                const bool first_is_self = cell->first == sample.value;
                right += first_is_self && cell->first_count >= 2 ? 1 : 0;
                break;
            }
        }
        return static_cast<double>(right) / static_cast<double>(samples.size());
    }
};

LostSpanFiller::LostSpanFiller(std::int64_t history_offset, std::uint64_t output_size,
                               unsigned max_threads)
    : state_(std::make_unique<State>()) {
    state_->history_offset = history_offset;
    state_->output_size = output_size;
    state_->max_threads = max_threads;
}

LostSpanFiller::~LostSpanFiller() = default;

void LostSpanFiller::add_preceding(std::string_view bytes) {
    std::string& preceding = state_->preceding;
    bytes = bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), MAX_PRECEDING));
    if (preceding.size() + bytes.size() > MAX_PRECEDING) {
        preceding.erase(0, preceding.size() + bytes.size() - MAX_PRECEDING);
    }
    preceding += bytes;
}

void LostSpanFiller::add(std::span<const TracedByte> bytes) {
    State& state = *state_;
    for (const TracedByte& byte : bytes) {
        state.pending.push_back(
            byte.known() ? byte.value
                         : static_cast<std::uint16_t>(LOST | (byte.lost & (HISTORY - 1))));
    }
    state.advance(false);
}

LostSpanFill LostSpanFiller::choose(std::uint32_t zero_crc, std::uint32_t recorded_crc) {
    State& state = *state_;
    state.advance(true);
    LostSpanFill fill;
    fill.values.assign(HISTORY, '\0');
    fill.chosen.assign(HISTORY, '\0');
    fill.predictable = state.predicted_share() >= MIN_PREDICTED;
    if (!fill.predictable) {
        return fill;
    }
    // Where zeros are rarely right, as in text, any evidence for a value
    // beats leaving a zero, and lost bytes nothing copies are filled from
    // their neighbours too; elsewhere a value must beat zero as well as the
    // runner-up, by the margin.
    const bool zeros_rare = state.zero_share() < ZEROS_RARE;

    // Which lost bytes to fill: those the tail copies, and those in short
    // holes between them and known bytes; where zeros are rarely right, the
    // rest after them.
    std::vector<std::uint16_t> order;
    std::vector<std::uint16_t> unreferenced;
    for (std::size_t i = 0; i < HISTORY;) {
        if (state.copies[i] == 0 || state.referenced[i]) {
            if (state.copies[i] != 0) {
                order.push_back(static_cast<std::uint16_t>(i));
            }
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < HISTORY && state.copies[end] != 0 && !state.referenced[end]) {
            ++end;
        }
        for (std::size_t j = i; j < end; ++j) {
            if (end - i <= MAX_UNREFERENCED_HOLE) {
                order.push_back(static_cast<std::uint16_t>(j));
            } else if (zeros_rare) {
                unreferenced.push_back(static_cast<std::uint16_t>(j));
            }
        }
        i = end;
    }
    std::sort(order.begin(), order.end());

    // Each sweep weighs the lost bytes not yet chosen in turn, with their
    // neighbours as chosen so far, and keeps the values that beat the
    // runner-up by its margin.
    std::vector<int> guesses(HISTORY, -1);
    std::vector<Votes> votes(HISTORY);
    struct Doubt {
        std::uint16_t lost;
        float margin;
        std::uint8_t second;
    };
    std::vector<Doubt> doubts;
    std::array<float, 256> score{};
    std::vector<std::uint8_t> named;
    const Corpus& corpus = *state.search_corpus;
    std::string().swap(state.preceding);  // the corpus holds it now
    float margin = FIRST_MARGIN;
    // Each run's votes are kept, and matched afresh only where a choice of
    // the last sweep touched the run.
    const State::RunsBySlot by_slot = state.runs_by_slot();
    std::vector<std::uint32_t> which(state.runs.size());
    std::iota(which.begin(), which.end(), 0u);
    std::vector<char> wanted(HISTORY, 1);
    std::vector<std::vector<RunVote>> run_votes(state.runs.size());
    std::vector<std::uint32_t> adding;  // lost bytes whose votes are added up, or weighed, again
    std::vector<std::uint16_t> newly_chosen;
    std::vector<char> run_marked(state.runs.size(), 0);
    ThreadTeam team(state.max_threads);
    // Calls work(item) for every item, a share of them on each thread.
    const auto on_threads = [&](const auto& items, std::size_t share, const auto& make_work) {
        team.for_each((items.size() + share - 1) / share, [&] {
            return [&, work = make_work()](std::size_t k) mutable {
                const std::size_t end = std::min(items.size(), (k + 1) * share);
                for (std::size_t i = k * share; i < end; ++i) {
                    work(items[i]);
                }
            };
        });
    };
    // Where zeros are often right, the choices of the first sweep are all
    // that is kept unless the CRC-32 confirms the rest.
    std::vector<int> surest;
    // Chooses a lost byte's value where the best beats the runner-up by the
    // margin; a byte chosen once keeps its value.
    // A lost byte is weighed again only once its votes or the values in
    // its contexts have changed: a clock ticks at each choice.
    struct Weighed {
        bool any = false;
        std::uint8_t best = 0;
        std::optional<std::uint8_t> second;
        float lead = 0;         // over the runner-up, or over no evidence
        float second_lead = 0;  // over the second best
    };
    std::vector<Weighed> weighed(HISTORY);
    std::vector<std::uint32_t> chosen_at(HISTORY, 0);
    std::vector<std::uint32_t> weighed_at(HISTORY, 0);
    std::vector<std::uint32_t> votes_at(HISTORY, 0);
    std::uint32_t clock = 1;
    const auto stale = [&](std::uint16_t lost) {
        if (weighed_at[lost] == 0 || votes_at[lost] > weighed_at[lost]) {
            return true;
        }
        for (const Context& context : state.contexts[lost]) {
            for (const std::uint16_t code : context) {
                if ((code & LOST) != 0 && code != NOTHING &&
                    chosen_at[code & ~LOST] > weighed_at[lost]) {
                    return true;
                }
            }
        }
        return false;
    };
    // A lost byte's evidence, with its neighbours as chosen so far: that
    // and its votes are all it depends on. score and named are left as found.
    const auto weigh = [&](std::uint16_t lost, const Votes& its_votes,
                           std::array<float, 256>& its_score,
                           std::vector<std::uint8_t>& its_named) {
        its_named.clear();
        Weighed result;
        result.any = state.weigh(lost, guesses, its_votes, !zeros_rare, its_score, its_named);
        if (result.any) {
            std::uint8_t best = its_named.front();
            for (const std::uint8_t value : its_named) {
                best = its_score[value] > its_score[best] ? value : best;
            }
            for (const std::uint8_t value : its_named) {
                if (value != best &&
                    (!result.second || its_score[value] > its_score[*result.second])) {
                    result.second = value;
                }
            }
            // Too close a call is left lost: a wrong guess is worse than a
            // zero, which is often right in records and padding.
            const float runner_up =
                result.second ? std::max(its_score[*result.second], 0.0f) : 0.0f;
            result.best = best;
            result.lead = its_score[best] - runner_up;
            result.second_lead = result.second ? its_score[best] - its_score[*result.second] : 0.0f;
        }
        for (const std::uint8_t value : its_named) {
            its_score[value] = 0.0f;
        }
        return result;
    };
    // The lost bytes in whose contexts each lost byte lies: a choice makes
    // them due for weighing again.
    std::vector<std::uint32_t> dependents_first(HISTORY + 1, 0);
    std::vector<std::uint16_t> dependents;
    {
        std::vector<std::uint16_t> seen_by(HISTORY, 0);
        const auto each_dependent = [&](auto&& visit) {
            for (std::size_t lost = 0; lost < HISTORY; ++lost) {
                for (const Context& context : state.contexts[lost]) {
                    for (const std::uint16_t code : context) {
                        const std::size_t in = code & ~LOST;
                        if ((code & LOST) != 0 && code != NOTHING && seen_by[in] != lost + 1) {
                            seen_by[in] = static_cast<std::uint16_t>(lost + 1);
                            visit(in, static_cast<std::uint16_t>(lost));
                        }
                    }
                }
            }
        };
        each_dependent([&](std::size_t in, std::uint16_t) { ++dependents_first[in + 1]; });
        std::partial_sum(dependents_first.begin(), dependents_first.end(),
                         dependents_first.begin());
        dependents.resize(dependents_first[HISTORY]);
        std::vector<std::uint32_t> next(dependents_first.begin(), dependents_first.end() - 1);
        std::fill(seen_by.begin(), seen_by.end(), 0);
        each_dependent([&](std::size_t in, std::uint16_t lost) { dependents[next[in]++] = lost; });
    }
    std::vector<char> touched(HISTORY, 0);  // by a choice since it was last weighed
    // Chooses a lost byte's value where the best beats the runner-up by the
    // margin; a byte chosen once keeps its value. due: whether it is to be
    // weighed first.
    const auto decide = [&](std::uint16_t lost, float margin_needed, const Votes& its_votes,
                            bool due) {
        if (guesses[lost] >= 0) {
            return;
        }
        Weighed& result = weighed[lost];
        if (due) {
            weighed_at[lost] = clock;
            touched[lost] = 0;
            result = weigh(lost, its_votes, score, named);
        }
        if (result.any && result.lead >= margin_needed) {
            guesses[lost] = result.best;
            chosen_at[lost] = ++clock;
            for (std::uint32_t i = dependents_first[lost]; i < dependents_first[lost + 1]; ++i) {
                touched[dependents[i]] = 1;
            }
            newly_chosen.push_back(lost);
            if (result.second) {
                doubts.push_back({lost, result.second_lead, *result.second});
            }
        }
    };
    for (int sweep = 0; margin >= LAST_MARGIN; ++sweep, margin /= 2) {
        if (sweep > 0) {
            // A run matches differently only where a value chosen in the
            // last sweep lies inside it or at its borders.
            std::fill(run_marked.begin(), run_marked.end(), 0);
            which.clear();
            for (const std::uint16_t chosen : newly_chosen) {
                for (std::uint32_t i = by_slot.first[chosen]; i < by_slot.first[chosen + 1]; ++i) {
                    const std::uint32_t r = by_slot.runs[i];
                    if (run_marked[r] == 0) {
                        run_marked[r] = 1;
                        which.push_back(r);
                    }
                }
            }
            std::sort(which.begin(), which.end());
        }
        newly_chosen.clear();
        // The sweep's share of the places looked at, spread over its runs.
        const std::size_t most = std::clamp<std::size_t>(
            MAX_PLACES / std::max<std::size_t>(which.size(), 1), MIN_MATCHES, MAX_MATCHES);
        state.match_runs(team, corpus, guesses, which, most, run_votes);
        // The lost bytes of those runs not chosen yet add up the votes of
        // all their runs again.
        std::fill(wanted.begin(), wanted.end(), 0);
        for (const std::uint32_t r : which) {
            for (const std::uint16_t lost : state.runs[r].lost) {
                wanted[lost] = guesses[lost] < 0 ? 1 : 0;
            }
        }
        // Run by run, in order, so that each byte's votes add up in the same
        // order whichever runs were matched again; the bytes apart, on
        // threads. A run's votes are in the order of their bytes.
        adding.clear();
        for (std::size_t slot = 0; slot < HISTORY; ++slot) {
            if (wanted[slot] != 0) {
                adding.push_back(static_cast<std::uint32_t>(slot));
            }
        }
        on_threads(adding, BYTES_A_SHARE, [&] {
            return [&](std::uint32_t slot) {
                votes[slot].clear();
                for (std::uint32_t i = by_slot.first[slot]; i < by_slot.first[slot + 1]; ++i) {
                    const std::vector<RunVote>& its = run_votes[by_slot.runs[i]];
                    auto vote = std::lower_bound(
                        its.begin(), its.end(), slot,
                        [](const RunVote& a, std::uint32_t lost) { return a.lost < lost; });
                    for (; vote != its.end() && vote->lost == slot; ++vote) {
                        add_vote(votes[slot], vote->value, vote->weight);
                    }
                }
            };
        });
        ++clock;
        for (std::size_t slot = 0; slot < HISTORY; ++slot) {
            votes_at[slot] = wanted[slot] != 0 ? clock : votes_at[slot];
        }
        // Weighing is most of deciding: the bytes due for it now are weighed
        // on threads first, and again in turn only where a value chosen
        // before them in this sweep lies in their contexts, as one after
        // another in turn would.
        on_threads(order, BYTES_A_SHARE, [&] {
            return [&, own_score = std::array<float, 256>{},
                    own_named = std::vector<std::uint8_t>{}](std::uint16_t lost) mutable {
                if (guesses[lost] < 0 && stale(lost)) {
                    weighed[lost] = weigh(lost, votes[lost], own_score, own_named);
                    weighed_at[lost] = clock;
                }
                touched[lost] = 0;
            };
        });
        for (const std::uint16_t lost : order) {
            decide(lost, margin, votes[lost], touched[lost] != 0);
        }
        if (sweep == 0) {
            surest = guesses;
            if (!zeros_rare && order.size() > MAX_CONFIRMABLE) {
                break;  // too many for the CRC-32 to confirm them all
            }
        }
    }
    // Then the lost bytes nothing copies, from their neighbours as chosen.
    const Votes no_votes;
    for (margin = FIRST_MARGIN; margin >= LAST_MARGIN && !unreferenced.empty(); margin /= 2) {
        for (const std::uint16_t lost : unreferenced) {
            decide(lost, margin, no_votes, stale(lost));
        }
    }

    const auto fill_with = [&](const std::vector<int>& values) {
        fill.values.assign(HISTORY, '\0');
        fill.chosen.assign(HISTORY, '\0');
        fill.bytes_filled = 0;
        std::uint32_t change = 0;
        for (const auto* slots : {&order, &unreferenced}) {
            for (const std::uint16_t lost : *slots) {
                if (values[lost] < 0) {
                    continue;
                }
                fill.values[lost] = static_cast<char>(values[lost]);
                fill.chosen[lost] = 1;
                fill.bytes_filled += state.copies[lost];
                change ^=
                    crc32_change(static_cast<std::uint8_t>(values[lost]), state.factors[lost]);
            }
        }
        return change;
    };
    std::uint32_t change = fill_with(guesses);

    // The CRC-32 is linear: what swapping a few of the least certain choices
    // for their runners-up does to it is known without decoding again.
    const std::uint32_t syndrome = zero_crc ^ change ^ recorded_crc;
    if (syndrome != 0) {
        std::sort(doubts.begin(), doubts.end(),
                  [](const Doubt& a, const Doubt& b) { return a.margin < b.margin; });
        doubts.resize(std::min(doubts.size(), MAX_UNCERTAIN));
        std::vector<std::uint32_t> swaps;
        for (const Doubt& doubt : doubts) {
            swaps.push_back(
                crc32_change(static_cast<std::uint8_t>(guesses[doubt.lost] ^ doubt.second),
                             state.factors[doubt.lost]));
        }
        // Every subset of them: the XOR of its swaps must give the
        // syndrome. Half the subsets' sums are sorted, the other half's
        // looked up in them (meet in the middle); a single match is taken.
        const std::size_t low_half = swaps.size() / 2;
        const std::size_t high_half = swaps.size() - low_half;
        const auto subset_sums = [&](std::size_t from, std::size_t count) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> sums(std::size_t{1} << count);
            for (std::uint32_t mask = 1; mask < sums.size(); ++mask) {
                const std::size_t lowest = static_cast<std::size_t>(std::countr_zero(mask));
                sums[mask] = {sums[mask & (mask - 1)].first ^ swaps[from + lowest], mask};
            }
            return sums;
        };
        auto low_sums = subset_sums(0, low_half);
        std::sort(low_sums.begin(), low_sums.end());
        std::size_t matches = 0;
        std::uint64_t match = 0;  // low mask, then high mask above bit 32
        for (const auto& [sum, high_mask] : subset_sums(low_half, high_half)) {
            const std::uint32_t wanted_sum = syndrome ^ sum;
            auto it = std::lower_bound(low_sums.begin(), low_sums.end(),
                                       std::pair<std::uint32_t, std::uint32_t>{wanted_sum, 0});
            for (; it != low_sums.end() && it->first == wanted_sum && matches < 2; ++it) {
                ++matches;
                match = it->second | static_cast<std::uint64_t>(high_mask) << 32;
            }
        }
        if (matches == 1) {
            for (std::size_t i = 0; i < swaps.size(); ++i) {
                const bool swapped =
                    i < low_half ? (match >> i & 1) != 0 : (match >> (32 + i - low_half) & 1) != 0;
                if (swapped) {
                    fill.values[doubts[i].lost] = static_cast<char>(doubts[i].second);
                    change ^= swaps[i];
                }
            }
        }
    }
    fill.crc_confirmed = (zero_crc ^ change) == recorded_crc;
    if (!fill.crc_confirmed && !zeros_rare && !surest.empty()) {
        change = fill_with(surest);
        fill.crc_confirmed = (zero_crc ^ change) == recorded_crc;
    }
    fill.crc_change = change;
    return fill;
}

}  // namespace zip_repair::detail

#include "salvage.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "deflate_blocks.h"
#include "inflate_backend.h"
#include "method_salvage.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::size_t CHUNK = 64 * 1024;
// A run of zero bytes this long in deflate data is taken for a bad sector or
// a hole in a copy: a coder almost never writes one.
constexpr std::uint64_t MIN_ZERO_RUN = 128;
constexpr std::size_t MAX_ZERO_RUNS = 256;
// A deflate stream found to end this close to the data's end ends it: a
// streamed entry cut at the next header may keep a descriptor's bytes.
constexpr std::uint64_t END_SLACK = 32;
// Block ends remembered from trial decodings, so that trials started later
// stop where they meet an earlier one.
constexpr std::size_t MAX_MEMO = 4096;
// Output for each zero byte of input above which a zero run is taken for
// data (long matches of a repeated byte) rather than damage.
constexpr std::uint64_t GENUINE_ZEROS_EXPANSION = 64;
// The most output one byte of deflate data can give.
constexpr std::uint64_t MAX_EXPANSION = 1032;
// Single-bit retries in deflate data: the bits before the point where
// inflate failed, at most this many.
constexpr std::uint64_t MAX_FLIP_TRIALS = 64 * 1024;

// The entry's data that the source holds.
std::uint64_t available(const ByteSource& source, const Entry& entry) {
    return std::min(entry.compressed_size, source.size() - entry.data_offset);
}

// Work allowed for the searches of one entry, in bits of input decoded or
// scanned and of output made: a fixed multiple of the data's size.
class Budget {
public:
    explicit Budget(std::uint64_t data_size) : left_(64 * 8 * data_size + (std::uint64_t{1} << 26)) {}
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

struct ByteSpan {
    std::uint64_t from = 0;
    std::uint64_t to = 0;  // exclusive
};

// Runs of at least MIN_ZERO_RUN zero bytes in the data, in order.
std::vector<ByteSpan> zero_runs(const ByteSource& source, std::uint64_t offset, std::uint64_t size) {
    std::vector<ByteSpan> runs;
    const auto buffer = std::make_unique<char[]>(CHUNK);
    std::uint64_t run_start = 0;
    std::uint64_t run_length = 0;
    for (std::uint64_t at = 0; at < size && runs.size() < MAX_ZERO_RUNS;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK));
        source.read(offset + at, buffer.get(), count);
        for (std::size_t i = 0; i < count; ++i) {
            if (buffer[i] == 0) {
                if (run_length++ == 0) {
                    run_start = at + i;
                }
                continue;
            }
            if (run_length >= MIN_ZERO_RUN) {
                runs.push_back({run_start, run_start + run_length});
            }
            run_length = 0;
        }
        at += count;
    }
    if (run_length >= MIN_ZERO_RUN && runs.size() < MAX_ZERO_RUNS) {
        runs.push_back({run_start, run_start + run_length});
    }
    return runs;
}

// The bit whose flip in a message of length bytes changes its CRC-32 by
// syndrome (bit index = byte * 8 + bit within the byte, least significant
// first), or NO_BIT when no single bit does, or more than one could. CRC-32
// is linear: the change a flipped bit makes depends only on how far from the
// message's end it lies, so the candidates are walked from the end, one
// register step per bit, without the data.
std::uint64_t single_bit_error(std::uint32_t syndrome, std::uint64_t length) {
    if (syndrome == 0 || length == 0) {
        return NO_BIT;
    }
    std::uint64_t found = NO_BIT;
    // A flip of bit j of byte i leaves the register 1 << j, then 8 * (length
    // - i) zero bits are shifted through; 1 << j is itself 1 after j steps.
    std::uint32_t state = 1;
    for (std::uint64_t steps = 1; steps <= 8 * length; ++steps) {
        state = (state >> 1) ^ (0xEDB88320u & (0u - (state & 1u)));
        if (state == syndrome) {
            if (found != NO_BIT) {
                return NO_BIT;
            }
            const std::uint64_t bytes_from_end = (steps + 7) / 8;
            const std::uint64_t bit = bytes_from_end * 8 - steps;
            found = (length - bytes_from_end) * 8 + bit;
        }
    }
    return found;
}

// The salvaged bytes as they are produced: the last 32 KiB of them, which
// of those are known, and the counts. Without a sink (planning) the bytes
// only go into the CRC-32.
class Output {
public:
    explicit Output(const SalvageSink* sink)
        : sink_(sink), crc_(static_cast<std::uint32_t>(crc32_z(0, nullptr, 0))), bytes_(DEFLATE_WINDOW, '\0'),
          known_(DEFLATE_WINDOW, 0) {}

    void put(std::string_view bytes, bool known) {
        if (bytes.empty()) {
            return;
        }
        if (sink_ != nullptr) {
            (*sink_)(bytes);
        } else {
            crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
        }
        (known ? recovered : lost) += bytes.size();
        remember(bytes, known);
    }

    // Planning only: length known bytes whose CRC-32 and last 32 KiB an
    // earlier decoding gave.
    void put_decoded(std::uint64_t length, std::uint32_t crc, std::string_view window) {
        crc_ = crc32_join(crc_, crc, length);
        recovered += length;
        produced += length - window.size();
        remember(window, true);
    }

    std::uint32_t crc() const { return crc_; }
    bool planning() const { return sink_ == nullptr; }

    void put_zeros(std::uint64_t count) {
        static const std::string zeros(CHUNK, '\0');
        while (count > 0) {
            const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(count, CHUNK));
            put({zeros.data(), here}, false);
            count -= here;
        }
    }

    // The last 32 KiB as a history, unknown bytes (and those before the
    // start) set to filler; all_known says whether there were none.
    std::string history(char filler, bool& all_known) const {
        std::string out(DEFLATE_WINDOW, filler);
        all_known = produced >= DEFLATE_WINDOW;
        for (std::size_t i = 0; i < DEFLATE_WINDOW; ++i) {
            if (i + produced < DEFLATE_WINDOW) {
                continue;
            }
            const std::size_t at = static_cast<std::size_t>((produced + i) % DEFLATE_WINDOW);
            if (known_[at] != 0) {
                out[i] = bytes_[at];
            } else {
                all_known = false;
            }
        }
        return out;
    }

    std::uint64_t produced = 0;
    std::uint64_t recovered = 0;
    std::uint64_t lost = 0;

private:
    void remember(std::string_view bytes, bool known) {
        const std::string_view last = bytes.substr(bytes.size() - std::min(bytes.size(), DEFLATE_WINDOW));
        std::size_t at = static_cast<std::size_t>((produced + bytes.size() - last.size()) % DEFLATE_WINDOW);
        for (std::size_t done = 0; done < last.size();) {
            const std::size_t count = std::min(last.size() - done, DEFLATE_WINDOW - at);
            std::memcpy(bytes_.data() + at, last.data() + done, count);
            std::memset(known_.data() + at, known ? 1 : 0, count);
            done += count;
            at = (at + count) % DEFLATE_WINDOW;
        }
        produced += bytes.size();
    }

    const SalvageSink* sink_;
    std::uint32_t crc_;
    std::string bytes_;
    std::string known_;
};

// Fills out from inflater as far as it goes; ended says whether it stopped
// before (the stream ended, failed or ran out of input).
std::size_t fill(BitInflater& inflater, std::span<char> out, bool& ended) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        std::size_t produced = 0;
        const auto event = inflater.next(out.subspan(filled), produced);
        filled += produced;
        if (event != BitInflater::Event::output_full && event != BitInflater::Event::block_end) {
            ended = true;
            break;
        }
    }
    return filled;
}

void put_flipped(Output& out, std::string_view bytes, std::uint64_t at, std::uint64_t flip) {
    if (flip == NO_BIT || flip / 8 < at || flip / 8 >= at + bytes.size()) {
        out.put(bytes, true);
        return;
    }
    std::string copy(bytes);
    copy[flip / 8 - at] = static_cast<char>(copy[flip / 8 - at] ^ (1 << (flip % 8)));
    out.put(copy, true);
}

void produce_copy(const ByteSource& source, const Entry& entry, const SalvagePiece& piece, Output& out) {
    const auto buffer = std::make_unique<char[]>(CHUNK);
    for (std::uint64_t done = 0; done < piece.length;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, CHUNK));
        source.read(entry.data_offset + piece.input_bit / 8 + done, buffer.get(), count);
        put_flipped(out, {buffer.get(), count}, done, piece.flip_output_bit);
        done += count;
    }
}

// Decodes a piece. Where its history is not wholly known it is decoded twice,
// the unknown bytes filled differently: output bytes that then differ copy
// from the unknown and are written as zeros. Once 32 KiB in a row agree,
// neither history can reach the output any more and one decoding goes on.
void produce_inflate(const ByteSource& source, const Entry& entry, const SalvagePiece& piece,
                     std::uint64_t data_size, Output& out) {
    BitInflater first(source, entry.data_offset, data_size);
    std::unique_ptr<BitInflater> second;
    const auto start = [&](BitInflater& inflater, std::string_view history) {
        if (piece.header_bit == NO_BIT) {
            inflater.start(piece.input_bit, history, piece.input_end_bit, piece.flip_bit);
        } else {
            inflater.start_inside(piece.header_bit, piece.input_bit, history, piece.input_end_bit);
        }
    };
    if (piece.input_bit == 0) {
        start(first, {});
    } else {
        bool all_known = false;
        const std::string low = piece.known_history ? out.history('\0', all_known) : std::string(DEFLATE_WINDOW, '\0');
        start(first, low);
        // Writing needs one decoding: where the history is unknown it holds
        // zeros, and whatever copies from it is zeros, as a lost byte is.
        // Planning decodes twice to count them.
        if (!all_known && out.planning()) {
            const std::string high = piece.known_history ? out.history('\xFF', all_known)
                                                         : std::string(DEFLATE_WINDOW, '\xFF');
            second = std::make_unique<BitInflater>(source, entry.data_offset, data_size);
            start(*second, high);
        }
    }
    std::string a(CHUNK, '\0');
    std::string b(CHUNK, '\0');
    std::uint64_t done = 0;
    std::uint64_t agreeing = 0;  // bytes in a row the two decodings gave alike
    bool ended = false;
    while (done < piece.length && !ended) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, CHUNK));
        const std::size_t got = fill(first, std::span<char>(a.data(), want), ended);
        if (!second) {
            put_flipped(out, {a.data(), got}, done, piece.flip_output_bit);
        } else {
            bool second_ended = false;
            const std::size_t other = fill(*second, std::span<char>(b.data(), got), second_ended);
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(other), b.begin() + static_cast<std::ptrdiff_t>(got), '\1');
            std::size_t at = 0;
            while (at < got) {
                const bool same = a[at] == b[at] && at < other;
                std::size_t end = at + 1;
                while (end < got && (a[end] == b[end] && end < other) == same) {
                    ++end;
                }
                if (same) {
                    out.put({a.data() + at, end - at}, true);
                    agreeing += end - at;
                } else {
                    out.put_zeros(end - at);
                    agreeing = 0;
                }
                at = end;
            }
            if (agreeing >= DEFLATE_WINDOW) {
                second.reset();
            }
        }
        done += got;
    }
    out.put_zeros(piece.length - done);
}

// What planning already knows of a deflate plan's pieces, so that it need
// not decode them (again): the first piece's output as the first decoding
// gave it, and the last piece's output from where it stopped depending on
// its history.
struct Decoded {
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    std::string window;
};
struct KnownTail {
    std::uint64_t from = 0;  // in the piece's output
    std::uint32_t crc = 0;   // of the rest
};
struct Known {
    std::optional<Decoded> first;
    std::optional<KnownTail> last;
};

void produce(const ByteSource& source, const Entry& entry, const SalvagePlan& plan, Output& out,
             const Known* known = nullptr) {
    const std::uint64_t data_size = available(source, entry);
    for (const SalvagePiece& piece : plan.pieces) {
        if (known != nullptr && known->first && &piece == &plan.pieces.front()) {
            out.put_decoded(known->first->length, known->first->crc, known->first->window);
            continue;
        }
        if (known != nullptr && known->last && &piece == &plan.pieces.back()) {
            SalvagePiece head = piece;
            head.length = known->last->from;
            produce_inflate(source, entry, head, data_size, out);
            out.put_decoded(piece.length - known->last->from, known->last->crc, {});
            continue;
        }
        switch (piece.kind) {
            case SalvagePiece::Kind::copy:
                produce_copy(source, entry, piece, out);
                break;
            case SalvagePiece::Kind::inflate:
                produce_inflate(source, entry, piece, data_size, out);
                break;
            case SalvagePiece::Kind::zeros:
                out.put_zeros(piece.length);
                break;
            case SalvagePiece::Kind::decoded:
                break;  // only in plans of method_salvage.h, which writes them itself
        }
    }
}

// A block start seen while decoding, with what came out before it.
struct Mark {
    std::uint64_t bit = 0;
    std::uint64_t output = 0;
    std::uint32_t crc = 0;
    std::string window;  // the output's last 32 KiB, where kept
};

// What one decoding from a block start gave.
struct Scan {
    BitInflater::Event end = BitInflater::Event::error;
    std::uint64_t end_bit = 0;
    std::uint64_t output = 0;
    std::size_t blocks = 0;             // block ends passed
    std::array<Mark, 2> marks;          // the last two block starts, the older first
    std::uint64_t limit_bit = 0;        // where its input stopped
    std::uint32_t crc = 0;              // with windows kept: of all the output
    // Trials: where the output stopped depending on the history at all (32
    // KiB in a row alike under two fillers), and the CRC-32 of what came
    // after; NO_BIT if that was not seen.
    std::uint64_t agreed_at = NO_BIT;
    std::uint32_t agreed_crc = 0;
    std::string window;                 // with windows kept: the output's last 32 KiB at the end
};

// A trial decoding's outcome from a block start on, kept for trials that meet it.
struct Continuation {
    std::uint64_t output = 0;  // bytes from that block start to the end
    BitInflater::Event end = BitInflater::Event::error;
    std::uint64_t end_bit = 0;
    std::uint64_t limit_bit = 0;
    // The trial that went on from there: where it started, where (in its
    // output) its output stopped depending on anything before its start, and
    // the CRC-32 of the rest. The same holds for any decoding that passed
    // that start; agreed_from is NO_BIT if unknown.
    std::uint64_t trial_start = 0;
    std::uint64_t agreed_from = NO_BIT;
    std::uint32_t agreed_crc = 0;
    std::uint64_t last_block = 0;  // the last block start before the end
};

// The decoders one search uses.
struct Decoders {
    Decoders(const ByteSource& source, std::uint64_t offset, std::uint64_t size)
        : main(source, offset, size), shadow(source, offset, size) {}
    BitInflater main;
    BitInflater shadow;  // the second decoding of a trial
};

class DeflateSalvage {
public:
    DeflateSalvage(const ByteSource& source, const Entry& entry)
        : source_(source),
          entry_(entry),
          size_(available(source, entry)),
          zeros_(zero_runs(source, entry.data_offset, size_)),
          budget_(size_),
          own_(source, entry.data_offset, size_),
          ahead_(source, entry.data_offset, size_) {}

    std::vector<SalvagePiece> plan(DataState state);
    // Set by plan: what planning need not decode again.
    Known known;

private:
    struct Found {
        std::uint64_t start_bit = 0;
        std::uint64_t header_bit = NO_BIT;
        std::uint64_t limit_bit = 0;
        std::uint64_t length = 0;
        std::uint64_t lost_bits = 0;  // compressed bits skipped before it
        std::uint64_t input_bits = 0;
        std::uint64_t agreed_at = NO_BIT;  // as in Scan
        std::uint32_t agreed_crc = 0;
    };

    std::uint64_t end_bit() const { return size_ * 8; }

    // The first zero run that starts at or after bit, if any.
    const ByteSpan* zero_run_after(std::uint64_t bit) const {
        for (const ByteSpan& run : zeros_) {
            if (run.from * 8 >= bit) {
                return &run;
            }
        }
        return nullptr;
    }

    // Whether run lies inside the data of the stored block starting at bit:
    // bytes kept as they are, nothing to resynchronise.
    bool inside_stored_block(std::uint64_t bit, const ByteSpan& run) const {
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
        const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(head[i])); };
        const unsigned length = byte(1) | byte(2) << 8;
        if ((length ^ (byte(3) | byte(4) << 8)) != 0xFFFF) {
            return false;
        }
        return run.from >= aligned + 4 && run.to <= aligned + 4 + length;
    }

    Scan scan(Decoders& with, std::uint64_t start, const std::string& history, bool keep_windows,
              bool use_memo, std::uint64_t header_bit = NO_BIT);
    bool proven(const Scan& trial) const {
        return trial.end == BitInflater::Event::stream_end ? trial.end_bit / 8 + END_SLACK >= size_
               : trial.end == BitInflater::Event::input_end ? trial.blocks > 0
                                                            : trial.blocks >= 2;
    }
    std::uint64_t symbol_sync(std::uint64_t header_bit, std::uint64_t from) const;
    std::optional<Scan> find_resync(Decoders& with, std::uint64_t from, std::uint64_t& next_from);
    std::optional<std::uint64_t> find_flip(const Scan& first);

    const ByteSource& source_;
    const Entry& entry_;
    const std::uint64_t size_;
    const std::vector<ByteSpan> zeros_;
    Budget budget_;
    Decoders own_;
    Decoders ahead_;  // the search past the first zero run, run beside the first decoding
    std::unordered_map<std::uint64_t, Continuation> good_;
    std::unordered_set<std::uint64_t> bad_;
};

// Decodes from the block start at start until the stream ends, fails, or
// reaches a zero run (or the data's end). With use_memo, stops where an
// earlier trial's block start is met and takes that trial's outcome.
Scan DeflateSalvage::scan(Decoders& with, std::uint64_t start, const std::string& history, bool keep_windows,
                          bool use_memo, std::uint64_t header_bit) {
    BitInflater& inflater = with.main;
    BitInflater& shadow = with.shadow;
    Scan result;
    const ByteSpan* run = zero_run_after(start);
    result.limit_bit = run ? run->from * 8 : end_bit();
    if (header_bit == NO_BIT) {
        inflater.start(start, history, result.limit_bit);
        result.marks[1].bit = start;
    } else if (inflater.start_inside(header_bit, start, history, result.limit_bit)) {
        result.marks[1].bit = header_bit;
    } else {
        result.end_bit = start;
        return result;
    }
    result.marks[1].crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    if (keep_windows) {
        result.marks[1].window = history;
    }
    // A trial is decoded a second time with the other filler, until the two
    // agree: from there on its output is the same whatever came before, and
    // its CRC-32 spares planning that part.
    bool shadowed = use_memo;
    if (shadowed) {
        const std::string other(DEFLATE_WINDOW, '\xFF');
        shadowed = header_bit == NO_BIT ? (shadow.start(start, other, result.limit_bit), true)
                                        : shadow.start_inside(header_bit, start, other, result.limit_bit);
    }
    std::string shadow_buffer(shadowed ? CHUNK : 0, '\0');
    std::uint64_t agreeing = 0;
    std::uint32_t agreed_crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    std::string buffer(CHUNK, '\0');
    std::uint32_t crc = result.marks[1].crc;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;  // block starts passed and the output before each, for the memo
    std::uint64_t spent_to = start;
    std::uint64_t output_spent = 0;
    // While decoding through a zero run: the outcome had it been damage.
    struct Probe {
        Scan result;
        std::size_t starts = 0;
    };
    std::optional<Probe> probe;
    for (;;) {
        std::size_t produced = 0;
        const auto event = inflater.next(buffer, produced);
        if (keep_windows && produced > 0) {
            crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), produced));
        }
        if (result.agreed_at != NO_BIT) {
            agreed_crc = static_cast<std::uint32_t>(
                crc32_z(agreed_crc, reinterpret_cast<const Bytef*>(buffer.data()), produced));
        } else if (shadowed && produced > 0) {
            bool shadow_ended = false;
            const std::size_t other = fill(shadow, std::span<char>(shadow_buffer.data(), produced), shadow_ended);
            std::size_t alike = 0;  // the run of agreeing bytes at the chunk's end
            while (alike < other && buffer[produced - 1 - alike] == shadow_buffer[produced - 1 - alike]) {
                ++alike;
            }
            shadowed = other == produced;
            agreeing = alike == produced ? agreeing + alike : alike;
            if (shadowed && agreeing >= DEFLATE_WINDOW) {
                result.agreed_at = inflater.output();
            }
        }
        const std::uint64_t at = inflater.bit();
        // Only trials are searches with a budget; output counts too, as
        // highly repetitive data gives a thousand bytes for every one read.
        if (use_memo && (at > spent_to || inflater.output() > output_spent)) {
            const std::uint64_t cost = (at > spent_to ? at - spent_to : 0) + 8 * (inflater.output() - output_spent);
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
                    result.marks[1].bit = known->second.last_block;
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
            result.marks[0] = std::move(result.marks[1]);
            result.marks[1].bit = at;
            result.marks[1].output = inflater.output();
            result.marks[1].crc = crc;
            if (keep_windows) {
                result.marks[1].window = inflater.window();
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
        if (probe && (event == BitInflater::Event::input_end || event == BitInflater::Event::stream_end) &&
            inflater.output() - probe->result.output >= GENUINE_ZEROS_EXPANSION * (run->to - run->from)) {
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
            break;
        } else if (event == BitInflater::Event::input_end && run && result.limit_bit < end_bit()) {
            if (inside_stored_block(result.marks[1].bit, *run)) {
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
                good_[bit] = {result.output - before, result.end,       result.end_bit,   result.limit_bit,
                              start,                  result.agreed_at, result.agreed_crc, result.marks[1].bit};
            } else if (!good && bad_.size() < MAX_MEMO) {
                bad_.insert(bit);
            }
        }
    }
    return result;
}

// The first block start at or after from whose decoding proves it: to the
// stream's end, or to the next zero run or the data's end past at least one
// further block start, or on to a failure past two. Candidates come from the
// header pre-filter; next_from says where to look on after a failure.
std::optional<Scan> DeflateSalvage::find_resync(Decoders& with, std::uint64_t from, std::uint64_t& next_from) {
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
        const std::uint64_t count = std::min<std::uint64_t>(size_ - first, CHUNK + LONGEST_BLOCK_HEADER);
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
            Scan trial = scan(with, candidate, filler, false, true);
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

// Where decoding inside the damaged block, with its own code tables, comes
// back into step after from; NO_BIT if it does not nearby.
std::uint64_t DeflateSalvage::symbol_sync(std::uint64_t header_bit, std::uint64_t from) const {
    constexpr std::uint64_t MAX_BLOCK_REACH = 1 << 20;  // bytes from the header to from
    const std::uint64_t first = header_bit / 8;
    if (from / 8 - first > MAX_BLOCK_REACH || from >= end_bit()) {
        return NO_BIT;
    }
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(from / 8 + 8 * 1024, size_) - first), '\0');
    source_.read(entry_.data_offset + first, bytes.data(), bytes.size());
    const std::uint64_t sync = find_symbol_sync(bytes, header_bit - first * 8, from - first * 8);
    return sync == NO_BIT ? NO_BIT : sync + first * 8;
}

// A single flipped bit before the point where inflate failed, found by
// retrying each bit from the nearest block start, within the budget.
std::optional<std::uint64_t> DeflateSalvage::find_flip(const Scan& first) {
    BitInflater& inflater = own_.main;
    const std::uint64_t lowest = first.blocks > 0 ? first.marks[0].bit : first.marks[1].bit;
    const std::uint64_t from_bit = std::min(first.end_bit, end_bit());
    std::string buffer(CHUNK, '\0');
    std::uint64_t trials = 0;
    for (std::uint64_t flip = from_bit; flip-- > lowest && trials < MAX_FLIP_TRIALS; ++trials) {
        const Mark& mark = flip >= first.marks[1].bit ? first.marks[1] : first.marks[0];
        if (mark.output > entry_.uncompressed_size) {
            continue;
        }
        inflater.start(mark.bit, mark.bit == 0 ? std::string_view{} : std::string_view{mark.window}, end_bit(), flip);
        uLong crc = mark.crc;  // the output's CRC-32 so far, continued
        const std::uint64_t want = entry_.uncompressed_size - mark.output;
        for (;;) {
            std::size_t produced = 0;
            const auto event = inflater.next(buffer, produced);
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), produced);
            if (inflater.output() > want || event == BitInflater::Event::error ||
                event == BitInflater::Event::input_end) {
                break;
            }
            if (event == BitInflater::Event::stream_end) {
                if (inflater.output() == want && crc == entry_.crc32) {
                    return flip;
                }
                break;
            }
        }
        if (!budget_.spend(inflater.bit() - mark.bit + 8 * inflater.output())) {
            break;
        }
    }
    return std::nullopt;
}

std::vector<SalvagePiece> DeflateSalvage::plan(DataState state) {
    std::vector<SalvagePiece> pieces;
    // The search past the first zero run needs nothing from the first
    // decoding: it runs beside it, and what it proves is met again later.
    std::exception_ptr ahead_failed;
    std::thread ahead;
    if (!zeros_.empty()) {
        ahead = std::thread([&] {
            try {
                std::uint64_t next_from = 0;
                find_resync(ahead_, zeros_.front().to * 8, next_from);
            } catch (...) {
                ahead_failed = std::current_exception();
            }
        });
    }
    std::optional<Scan> first_scan;
    try {
        first_scan = scan(own_, 0, {}, true, false);
    } catch (...) {
        if (ahead.joinable()) {
            ahead.join();
        }
        throw;
    }
    if (ahead.joinable()) {
        ahead.join();
    }
    if (ahead_failed) {
        std::rethrow_exception(ahead_failed);
    }
    const Scan& first = *first_scan;
    const bool damaged_before_end = first.end != BitInflater::Event::stream_end &&
                                    first.end != BitInflater::Event::input_end;
    if (first.end == BitInflater::Event::stream_end || (first.end == BitInflater::Event::input_end &&
                                                        first.limit_bit >= end_bit())) {
        // Decoded to the end: the damage, if inflate ran through it, shows
        // only in the CRC-32 or the size. A flipped bit in a stored block
        // is one flipped output bit.
        SalvagePiece piece;
        piece.kind = SalvagePiece::Kind::inflate;
        piece.input_end_bit = end_bit();
        piece.length = first.output;
        pieces.push_back(piece);
        known.first = Decoded{first.output, first.crc, first.window};
        return pieces;
    }
    if (damaged_before_end && state != DataState::cut_off && !entry_.descriptor_missing &&
        entry_.uncompressed_size > 0) {
        if (const auto flip = find_flip(first)) {
            SalvagePiece piece;
            piece.kind = SalvagePiece::Kind::inflate;
            piece.input_end_bit = end_bit();
            piece.length = entry_.uncompressed_size;
            piece.flip_bit = *flip;
            pieces.push_back(piece);
            return pieces;
        }
    }

    // The pieces that decode, each ended before its damage.
    std::vector<Found> found;
    std::uint64_t resume = 0;
    std::uint64_t damage_at = 0;
    std::uint64_t damaged_block = NO_BIT;  // the header of the block a zero run fell in
    const auto take = [&](const Scan& scan, std::uint64_t start, std::uint64_t header_bit, std::uint64_t lost_bits) {
        Found piece;
        piece.start_bit = start;
        piece.header_bit = header_bit;
        piece.limit_bit = scan.limit_bit;
        piece.lost_bits = lost_bits;
        damaged_block = NO_BIT;
        if (scan.end == BitInflater::Event::error) {
            // Inflate notices damage some way after it, mostly at a false
            // block header decoded from garbage: keep what came before the
            // block before the one it failed in.
            piece.length = scan.marks[0].output;
            piece.input_bits = scan.marks[0].bit - start;
            damage_at = scan.marks[0].bit;
            resume = scan.marks[0].bit + 1;
        } else {
            piece.length = scan.output;
            piece.input_bits = scan.end_bit - start;
            piece.agreed_at = scan.end == BitInflater::Event::stream_end ? scan.agreed_at : NO_BIT;
            piece.agreed_crc = scan.agreed_crc;
            damage_at = scan.limit_bit;
            const ByteSpan* run = zero_run_after(scan.limit_bit);
            resume = run && run->from * 8 == scan.limit_bit ? run->to * 8 : end_bit();
            if (resume < end_bit()) {
                damaged_block = scan.marks[1].bit;
            }
        }
        if (piece.length > 0) {
            found.push_back(piece);
        }
    };
    take(first, 0, NO_BIT, 0);
    if (!found.empty() && found.front().start_bit == 0 && first.end != BitInflater::Event::error) {
        known.first = Decoded{first.output, first.crc, first.window};
    }
    bool reached_end = false;
    const std::string filler(DEFLATE_WINDOW, '\0');
    while (resume < end_bit()) {
        const std::uint64_t damage_from = damage_at;
        std::optional<Scan> resync;
        std::uint64_t start = 0;
        std::uint64_t header_bit = NO_BIT;
        if (damaged_block != NO_BIT) {
            // The rest of the damaged block first, with its own tables.
            const std::uint64_t sync = symbol_sync(damaged_block, resume);
            if (sync != NO_BIT) {
                Scan trial = scan(own_, sync, filler, false, true, damaged_block);
                if (proven(trial)) {
                    resync = std::move(trial);
                    start = sync;
                    header_bit = damaged_block;
                }
            }
        }
        if (!resync) {
            std::uint64_t next_from = resume;
            resync = find_resync(own_, resume, next_from);
            start = next_from - 1;
        }
        if (!resync) {
            break;
        }
        take(*resync, start, header_bit, start - damage_from);
        if (resync->end == BitInflater::Event::stream_end || resync->limit_bit >= end_bit()) {
            reached_end = resync->end == BitInflater::Event::stream_end;
            break;
        }
    }

    // Nothing came back into step, and the damage lies so early that the
    // cut before it kept nothing: what inflate gave before it failed is
    // still more than nothing, and no less than a general reader keeps.
    if (found.empty() && first.end == BitInflater::Event::error && first.output > 0) {
        Found prefix;
        prefix.limit_bit = first.limit_bit;
        prefix.length = first.output;
        prefix.input_bits = first.end_bit;
        found.push_back(prefix);
    }

    // Placing the pieces: when the last one ends the stream it ends at the
    // recorded size, and the bytes missing between are shared out among the
    // gaps in proportion to the compressed bits each lost. Otherwise each gap
    // is its lost bits at the pieces' own ratio of output to input.
    std::uint64_t total = 0;
    std::uint64_t lost_bits = 0;
    std::uint64_t input_bits = 0;
    for (const Found& piece : found) {
        total += piece.length;
        lost_bits += piece.lost_bits;
        input_bits += piece.input_bits;
    }
    // A recorded size is trusted only as far as the lost bits could have
    // held it (deflate gives at most 1,032 bytes a byte, RFC 1951 3.2.5's
    // longest match on two-bit codes), so a hostile header cannot make
    // salvage write more than a multiple of the data.
    const bool end_aligned = reached_end && !found.empty() && found.back().start_bit != 0 &&
                             !entry_.descriptor_missing && entry_.uncompressed_size >= total &&
                             entry_.uncompressed_size - total <= MAX_EXPANSION * (lost_bits / 8 + 1);
    const std::uint64_t gap_total = end_aligned ? entry_.uncompressed_size - total : 0;
    std::size_t last_gap = found.size();
    for (std::size_t i = 0; i < found.size(); ++i) {
        last_gap = found[i].lost_bits > 0 ? i : last_gap;
    }
    std::uint64_t output_offset = 0;
    std::uint64_t shared = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Found& piece = found[i];
        std::uint64_t gap = 0;
        if (end_aligned) {
            gap = i == last_gap ? gap_total - shared
                                : static_cast<std::uint64_t>(static_cast<long double>(gap_total) *
                                                             static_cast<long double>(piece.lost_bits) /
                                                             static_cast<long double>(std::max<std::uint64_t>(lost_bits, 1)));
            shared += gap;
        } else if (input_bits > 0) {
            gap = static_cast<std::uint64_t>(static_cast<long double>(total) * static_cast<long double>(piece.lost_bits) /
                                             static_cast<long double>(input_bits));
            gap = std::min(gap, MAX_EXPANSION * (piece.lost_bits / 8 + 1));
        }
        if (gap > 0) {
            SalvagePiece zeros;
            zeros.kind = SalvagePiece::Kind::zeros;
            zeros.output_offset = output_offset;
            zeros.length = gap;
            pieces.push_back(zeros);
            output_offset += gap;
        }
        SalvagePiece decoded;
        decoded.kind = SalvagePiece::Kind::inflate;
        decoded.output_offset = output_offset;
        decoded.length = piece.length;
        decoded.input_bit = piece.start_bit;
        decoded.header_bit = piece.header_bit;
        decoded.input_end_bit = piece.limit_bit;
        // The history is known only where everything before the piece sits
        // where it belongs: after the first piece and one exactly placed gap.
        decoded.known_history = end_aligned && i == 1 && found.size() == 2 && found[0].start_bit == 0;
        pieces.push_back(decoded);
        output_offset += piece.length;
    }
    if (reached_end && !found.empty() && found.back().start_bit != 0 && found.back().agreed_at != NO_BIT) {
        known.last = KnownTail{found.back().agreed_at, found.back().agreed_crc};
    }
    return pieces;
}

}  // namespace

SalvagePlan plan_salvage(const ByteSource& source, const Entry& entry, DataState state) {
    if (salvaged_by_method(entry)) {
        return plan_method_salvage(source, entry);
    }
    SalvagePlan plan;
    if ((entry.flags & ENCRYPTED_FLAG) != 0 ||
        (entry.method != STORED && entry.method != DEFLATED)) {
        return plan;
    }
    plan.rewritten = true;
    const std::uint64_t size = available(source, entry);
    if (entry.method == STORED) {
        SalvagePiece piece;
        piece.kind = SalvagePiece::Kind::copy;
        piece.length = size;
        plan.pieces.push_back(piece);
    }
    Output out(nullptr);
    if (entry.method == DEFLATED) {
        DeflateSalvage salvage(source, entry);
        plan.pieces = salvage.plan(state);
        produce(source, entry, plan, out, &salvage.known);
    } else {
        produce(source, entry, plan, out);
    }
    std::uint32_t crc = out.crc();
    // One flipped bit where the size is right and nothing was lost: the
    // CRC-32's syndrome says which, and flipping it back restores the data
    // (in deflate data this finds flips inside stored blocks).
    const std::uint32_t syndrome = crc ^ entry.crc32;
    if (syndrome != 0 && !entry.descriptor_missing && out.lost == 0 && out.produced == entry.uncompressed_size &&
        plan.pieces.size() == 1 &&
        (entry.method == DEFLATED || size == entry.compressed_size)) {
        const std::uint64_t flip = single_bit_error(syndrome, out.produced);
        if (flip != NO_BIT) {
            plan.pieces.front().flip_output_bit = flip;
            crc = entry.crc32;  // what that bit's flip changes, by its choice
        }
    }
    plan.crc32 = crc;
    plan.size = out.produced;
    plan.bytes_recovered = out.recovered;
    plan.bytes_lost = out.lost;
    plan.corrected = !entry.descriptor_missing && plan.size == entry.uncompressed_size &&
                     plan.crc32 == entry.crc32 && plan.bytes_lost == 0;
    return plan;
}

void write_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                   const SalvageSink& sink) {
    if (salvaged_by_method(entry)) {
        write_method_salvage(source, entry, plan, sink);
        return;
    }
    Output out(&sink);
    produce(source, entry, plan, out);
}

}  // namespace zip_repair::detail

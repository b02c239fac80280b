#include "salvage_playback.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deflate_blocks.h"
#include "salvage_crc.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t READ_BACK_CHUNK = std::size_t{1} << 20;
// The known text before a lost span that a tracer is given: more than it
// keeps (lost_span_fill.h), so that it sees what it would see of all of it.
constexpr std::uint64_t PRECEDING_TEXT = std::uint64_t{8} << 20;
// The runs of lost copies kept for one entry: 6 MiB.
constexpr std::size_t MAX_LOST_COPY_RUNS = 256 * 1024;

// A decoding that runs ahead of its reader on a thread of its own, so that
// the decodings of one piece under different histories take a core each
// rather than turns. It gives the bytes decode_into would, in the same
// order, up to most of them; at most AHEAD_CHUNKS chunks wait to be read.
// Short decodings are not worth a thread: they are decoded as they are read.
class DecodingAhead {
public:
    DecodingAhead(std::unique_ptr<BitInflater> inflater, std::uint64_t most)
        : inflater_(std::move(inflater)), left_(most) {
        if (most >= AHEAD_FROM) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~DecodingAhead() {
        if (!thread_.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    DecodingAhead(const DecodingAhead&) = delete;
    DecodingAhead& operator=(const DecodingAhead&) = delete;

    // Fills out as decode_into does; fewer bytes only where the decoding
    // ended, and ended set once every byte it gives is taken. Rethrows what
    // the decoding threw.
    std::size_t take(std::span<char> out, bool& ended) {
        if (!thread_.joinable()) {
            return decode_into(*inflater_, out, ended);
        }
        std::size_t filled = 0;
        std::unique_lock<std::mutex> hold(lock_);
        while (filled < out.size()) {
            changed_.wait(hold, [&] { return !ready_.empty() || ended_; });
            if (ready_.empty()) {
                if (failed_) {
                    std::rethrow_exception(failed_);
                }
                break;
            }
            std::string& chunk = ready_.front();
            const std::size_t count = std::min(out.size() - filled, chunk.size() - front_used_);
            std::memcpy(out.data() + filled, chunk.data() + front_used_, count);
            filled += count;
            front_used_ += count;
            if (front_used_ == chunk.size()) {
                ready_.pop_front();
                front_used_ = 0;
                changed_.notify_all();
            }
        }
        ended = ended || (ended_ && ready_.empty());
        return filled;
    }

private:
    static constexpr std::uint64_t AHEAD_FROM = std::uint64_t{1} << 20;
    static constexpr std::size_t AHEAD_CHUNKS = 4;

    void run() {
        try {
            for (bool ended = false; !ended;) {
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    changed_.wait(hold, [&] { return stop_ || ready_.size() < AHEAD_CHUNKS; });
                    if (stop_) {
                        return;
                    }
                }
                std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left_, CHUNK)),
                                  '\0');
                chunk.resize(decode_into(*inflater_, chunk, ended));
                left_ -= chunk.size();
                // Past most, nothing is asked for: as good as ended.
                ended = ended || left_ == 0;
                const std::lock_guard<std::mutex> hold(lock_);
                if (!chunk.empty()) {
                    ready_.push_back(std::move(chunk));
                }
                ended_ = ended;
                changed_.notify_all();
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock_);
            failed_ = std::current_exception();
            ended_ = true;
            changed_.notify_all();
        }
    }

    std::unique_ptr<BitInflater> inflater_;
    std::uint64_t left_;  // bytes it may still decode; its thread's alone
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> ready_;
    std::size_t front_used_ = 0;  // of ready_.front()
    bool ended_ = false;
    bool stop_ = false;
    std::exception_ptr failed_;
    std::thread thread_;
};

// The traced bytes handed to a tracer on a thread of its own, in order, so
// that its learning overlaps the decodings; at most FEED_CHUNKS wait.
class TracerFeed {
public:
    explicit TracerFeed(LostSpanFiller& tracer) : tracer_(tracer), thread_([this] { run(); }) {}
    ~TracerFeed() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TracerFeed(const TracerFeed&) = delete;
    TracerFeed& operator=(const TracerFeed&) = delete;

    void add(std::vector<TracedByte> traced) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return waiting_.size() < FEED_CHUNKS || failed_; });
        if (failed_) {
            std::rethrow_exception(failed_);
        }
        waiting_.push_back(std::move(traced));
        changed_.notify_all();
    }
    // Waits until the tracer has every byte given; rethrows what it threw.
    void finish() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return (waiting_.empty() && !busy_) || failed_; });
        if (failed_) {
            std::rethrow_exception(failed_);
        }
    }

private:
    static constexpr std::size_t FEED_CHUNKS = 4;

    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return !waiting_.empty() || closed_; });
            if (waiting_.empty() || failed_) {
                return;
            }
            std::vector<TracedByte> traced = std::move(waiting_.front());
            waiting_.pop_front();
            busy_ = true;
            hold.unlock();
            try {
                tracer_.add(traced);
            } catch (...) {
                hold.lock();
                failed_ = std::current_exception();
                busy_ = false;
                changed_.notify_all();
                return;
            }
            hold.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    LostSpanFiller& tracer_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<TracedByte>> waiting_;
    bool busy_ = false;
    bool closed_ = false;
    std::exception_ptr failed_;
    std::thread thread_;
};

// Adds the unknown bytes among traced, the output's from output_offset on,
// to copies.
void note_lost_copies(const std::vector<TracedByte>& traced, std::uint64_t output_offset,
                      LostCopies& copies) {
    for (std::size_t i = 0; i < traced.size() && !copies.incomplete; ++i) {
        if (traced[i].known()) {
            continue;
        }
        const std::uint64_t at = output_offset + i;
        if (!copies.runs.empty()) {
            LostCopyRun& last = copies.runs.back();
            if (last.output_offset + last.length == at &&
                last.lost + last.length == traced[i].lost) {
                ++last.length;
                continue;
            }
        }
        if (copies.runs.size() == MAX_LOST_COPY_RUNS) {
            copies.incomplete = true;
            copies.runs.clear();
            return;
        }
        copies.runs.push_back({at, traced[i].lost, 1});
    }
}

void put_flipped(SalvagedBytes& out, std::string_view bytes, std::uint64_t at, std::uint64_t flip,
                 ByteKind kind) {
    if (flip == NO_BIT || flip / 8 < at || flip / 8 >= at + bytes.size()) {
        out.put(bytes, kind);
        return;
    }
    std::string copy(bytes);
    copy[flip / 8 - at] = static_cast<char>(copy[flip / 8 - at] ^ (1 << (flip % 8)));
    out.put(copy, kind);
}

void put_unknown(SalvagedBytes& out, UnknownBytesFiller& filler, std::uint64_t count) {
    std::string stand_in;
    while (count > 0) {
        const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(count, CHUNK));
        stand_in.resize(here);
        const ByteKind kind = filler.fill(out.produced(), stand_in);
        out.put(stand_in, kind);
        count -= here;
    }
}

void play_copy(const ByteSource& source, const Entry& entry, const SalvagePiece& piece,
               SalvagedBytes& out) {
    const auto buffer = std::make_unique<char[]>(CHUNK);
    for (std::uint64_t done = 0; done < piece.length;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, CHUNK));
        source.read(entry.data_offset + piece.input_bit / 8 + done, buffer.get(), count);
        put_flipped(out, {buffer.get(), count}, done, piece.flip_output_bit, piece.decoded_as);
        done += count;
    }
}

// The first length bytes of out's record, there already: their CRC-32 and
// last 32 KiB read back, unless head (the decoding that recorded them) gives
// them, and the tracer given the text before the history (the last MiBs of
// it, more than it keeps).
void put_recorded(SalvagedBytes& out, std::uint64_t length, ByteKind kind, LostSpanFiller* tracer,
                  const std::optional<DecodedHead>& head) {
    const ScratchFile& record = *out.record();
    const std::uint64_t text_from = length - std::min(length, PRECEDING_TEXT);
    const bool known = head && head->length == length;
    std::string buffer(READ_BACK_CHUNK, '\0');
    std::uint32_t crc = crc32_start();
    // Known, only the chunks that hold the text are read, in the same
    // pieces as otherwise.
    const std::uint64_t read_from = known ? text_from - text_from % READ_BACK_CHUNK : 0;
    for (std::uint64_t at = read_from; at < length && (!known || tracer != nullptr);) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(READ_BACK_CHUNK, length - at));
        record.read(at, buffer.data(), count);
        const std::string_view piece(buffer.data(), count);
        crc = crc32_update(crc, piece);
        if (tracer != nullptr && at + count > text_from) {
            tracer->add_preceding(
                piece.substr(static_cast<std::size_t>(std::max(at, text_from) - at)));
        }
        at += count;
    }
    if (known) {
        out.put_decoded(length, head->crc, head->window, kind);
        return;
    }
    std::string window(static_cast<std::size_t>(std::min<std::uint64_t>(length, DEFLATE_WINDOW)),
                       '\0');
    record.read(length - window.size(), window.data(), window.size());
    out.put_decoded(length, crc, window, kind);
}

// Zeros in place of lost bytes, but the values the plan chose for some of
// them where it did.
void play_lost(const SalvagePlan& plan, const SalvagePiece& piece, SalvagedBytes& out) {
    const std::uint64_t fill_from =
        plan.fill_end - std::min<std::uint64_t>(plan.fill_end, DEFLATE_WINDOW);
    const std::uint64_t end = piece.output_offset + piece.length;
    if (plan.fill_values.empty() || end <= fill_from || piece.output_offset >= plan.fill_end) {
        out.put_zeros(piece.length);
        return;
    }
    const std::uint64_t from = std::max(piece.output_offset, fill_from);
    const std::uint64_t to = std::min(end, plan.fill_end);
    out.put_zeros(from - piece.output_offset);
    const std::size_t first = static_cast<std::size_t>(from - (plan.fill_end - DEFLATE_WINDOW));
    for (std::size_t i = 0; i < to - from;) {
        std::size_t next = i + 1;
        const bool chosen = plan.fill_chosen[first + i] != 0;
        while (next < to - from && (plan.fill_chosen[first + next] != 0) == chosen) {
            ++next;
        }
        if (chosen) {
            out.put(std::string_view(plan.fill_values).substr(first + i, next - i),
                    ByteKind::guessed);
        } else {
            out.put_zeros(next - i);
        }
        i = next;
    }
    out.put_zeros(end - to);
}

// Decodes a piece. Where its history is not wholly known it is decoded
// twice, the unknown bytes filled differently: output bytes that then differ
// copy from the unknown, and the filler stands in for them. Once 32 KiB in a
// row agree, neither history can reach the output any more and one decoding
// goes on. With a tracer, a piece whose history is the bytes before it is
// decoded a third time: the lost bytes hold their offset's low byte, its
// complement and its high byte, which tells which each unknown byte copies.
// The values the plan chose for lost bytes in place of what out's next
// bytes decoded to, where they lie among those lost bytes.
void put_chosen_values(const SalvagePlan& plan, std::uint64_t at, std::span<char> bytes) {
    const std::uint64_t fill_from =
        plan.fill_end - std::min<std::uint64_t>(plan.fill_end, DEFLATE_WINDOW);
    const std::uint64_t from = std::max(at, fill_from);
    const std::uint64_t to = std::min(at + bytes.size(), plan.fill_end);
    for (std::uint64_t offset = from; offset < to; ++offset) {
        const auto i = static_cast<std::size_t>(offset + DEFLATE_WINDOW - plan.fill_end);
        if (plan.fill_chosen[i] != 0) {
            bytes[static_cast<std::size_t>(offset - at)] = plan.fill_values[i];
        }
    }
}

void play_inflate(const ByteSource& source, const Entry& entry, const SalvagePiece& piece,
                  std::uint64_t data_size, SalvagedBytes& out, UnknownBytesFiller& filler,
                  LostSpanFiller* tracer, LostCopies* copies, const SalvagePlan* chosen = nullptr) {
    auto first = std::make_unique<BitInflater>(source, entry.data_offset, data_size);
    // The other decodings run ahead on threads of their own.
    std::unique_ptr<DecodingAhead> second;
    std::unique_ptr<DecodingAhead> third;  // tracing: the lost bytes' offsets' high bytes
    std::unique_ptr<TracerFeed> feed;      // and the tracer, given what they show
    // Only bytes are asked of them: the fast backend decodes whole blocks.
    const auto start = [&](BitInflater& inflater, std::string_view history) {
        inflater.decode_whole_blocks(true);
        if (piece.header_bit == NO_BIT) {
            inflater.start(piece.input_bit, history, piece.input_end_bit, piece.flip_bit);
        } else {
            inflater.start_inside(piece.header_bit, piece.input_bit, history, piece.input_end_bit);
        }
    };
    const auto ahead = [&](std::string_view history) {
        auto inflater = std::make_unique<BitInflater>(source, entry.data_offset, data_size);
        start(*inflater, history);
        return std::make_unique<DecodingAhead>(std::move(inflater), piece.length);
    };
    std::string first_history;  // what first was started with
    if (piece.input_bit == 0) {
        start(*first, {});
    } else {
        bool all_known = false;
        const std::string low =
            piece.known_history ? out.history('\0', all_known) : std::string(DEFLATE_WINDOW, '\0');
        // Writing needs one decoding: where the history is unknown it holds
        // zeros or the values chosen for it, and whatever copies from it
        // that, as the lost byte is. Planning decodes twice to count them.
        if (!all_known && out.planning() && tracer != nullptr && piece.known_history) {
            const std::string lost = out.history_lost();
            const TracingHistories histories = tracing_histories(low, lost);
            std::vector<TracedByte> window(DEFLATE_WINDOW);
            for (std::size_t i = 0; i < DEFLATE_WINDOW; ++i) {
                window[i] = lost[i] != 0
                                ? TracedByte{static_cast<std::uint16_t>(i), 0}
                                : TracedByte{TracedByte::KNOWN, static_cast<std::uint8_t>(low[i])};
            }
            tracer->add(window);
            first_history = histories.low;
            start(*first, histories.low);
            second = ahead(histories.inverted);
            third = ahead(histories.high);
            feed = std::make_unique<TracerFeed>(*tracer);
        } else {
            first_history = low;
            start(*first, low);
            if (!all_known && out.planning()) {
                const std::string high = piece.known_history ? out.history('\xFF', all_known)
                                                             : std::string(DEFLATE_WINDOW, '\xFF');
                second = ahead(high);
            }
        }
    }
    // Planning a piece counted recovered whose history holds bytes counted
    // unverified: decoded once more with those bytes changed, so that what
    // copies them is counted unverified too (and written as decoded).
    std::unique_ptr<DecodingAhead> doubt;
    if (out.planning() && piece.input_bit != 0 && piece.known_history &&
        piece.decoded_as == ByteKind::recovered) {
        const std::string unverified = out.history_unverified();
        if (!unverified.empty()) {
            std::string doubted = first_history;
            for (std::size_t i = 0; i < DEFLATE_WINDOW; ++i) {
                if (unverified[i] != 0) {
                    doubted[i] = static_cast<char>(~doubted[i]);
                }
            }
            doubt = ahead(doubted);
        }
    }
    DecodingAhead main(std::move(first), piece.length);
    bool other_ended = false;  // of the other decodings: their ends show in what they give
    std::string a(CHUNK, '\0');
    std::string b(CHUNK, '\0');
    std::string c(third ? CHUNK : 0, '\0');
    std::string d(doubt ? CHUNK : 0, '\0');
    std::uint64_t done = 0;
    std::uint64_t agreeing = 0;        // bytes in a row the two decodings gave alike
    std::uint64_t doubt_agreeing = 0;  // and the changed history's decoding with the first
    bool ended = false;
    while (done < piece.length && !ended) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, CHUNK));
        const std::size_t got = main.take(std::span<char>(a.data(), want), ended);
        if (chosen != nullptr) {
            put_chosen_values(*chosen, out.produced(), std::span<char>(a.data(), got));
        }
        std::size_t doubted = 0;  // of a, decoded alike from the changed history
        if (doubt) {
            doubted = doubt->take(std::span<char>(d.data(), got), other_ended);
        }
        // The kind of a[at]'s run up to end: unverified where it differs
        // when the unverified history is changed.
        const auto put_as_decoded = [&](std::size_t at, std::size_t end) {
            while (at < end) {
                const bool alike = !doubt || (at < doubted && a[at] == d[at]);
                std::size_t next = at + 1;
                while (next < end && (!doubt || (next < doubted && a[next] == d[next])) == alike) {
                    ++next;
                }
                put_flipped(out, {a.data() + at, next - at}, done + at, piece.flip_output_bit,
                            alike ? piece.decoded_as : ByteKind::unverified);
                doubt_agreeing = alike ? doubt_agreeing + (next - at) : 0;
                at = next;
            }
        };
        if (!second) {
            put_as_decoded(0, got);
            if (tracer != nullptr && piece.input_bit == 0) {
                tracer->add_preceding({a.data(), got});
            }
        } else {
            const std::size_t other = second->take(std::span<char>(b.data(), got), other_ended);
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(other),
                      b.begin() + static_cast<std::ptrdiff_t>(got), '\1');
            if (third) {
                // Decodings of the same input give as many bytes.
                const std::size_t high = third->take(std::span<char>(c.data(), other), other_ended);
                std::vector<TracedByte> traced;
                trace_lost_copies({a.data(), high}, {b.data(), high}, {c.data(), high}, traced);
                if (copies != nullptr) {
                    copies->incomplete = copies->incomplete || high != got;
                    note_lost_copies(traced, out.produced(), *copies);
                }
                feed->add(std::move(traced));
            }
            std::size_t at = 0;
            while (at < got) {
                const bool same = a[at] == b[at] && at < other;
                std::size_t end = at + 1;
                while (end < got && (a[end] == b[end] && end < other) == same) {
                    ++end;
                }
                if (same) {
                    put_as_decoded(at, end);
                    agreeing += end - at;
                } else {
                    put_unknown(out, filler, end - at);
                    agreeing = 0;
                }
                at = end;
            }
            if (agreeing >= DEFLATE_WINDOW) {
                second.reset();
                third.reset();
            }
        }
        if (doubt_agreeing >= DEFLATE_WINDOW) {
            doubt.reset();
        }
        done += got;
    }
    if (feed) {
        feed->finish();
    }
    out.put_zeros(piece.length - done);
}

}  // namespace

std::uint64_t data_available(const ByteSource& source, const Entry& entry) {
    return std::min(entry.compressed_size, source.size() - entry.data_offset);
}

SalvagedBytes::SalvagedBytes(const SalvageSink* sink, ScratchFile* record)
    : sink_(sink),
      record_(record),
      crc_(crc32_start()),
      bytes_(DEFLATE_WINDOW, '\0'),
      decoded_(DEFLATE_WINDOW, 0) {}

void SalvagedBytes::put(std::string_view bytes, ByteKind kind) {
    if (bytes.empty()) {
        return;
    }
    if (sink_ != nullptr) {
        (*sink_)(bytes);
    } else {
        crc_ = crc32_update(crc_, bytes);
        if (record_ != nullptr) {
            record_->append(bytes);
        }
    }
    tally(kind, bytes.size());
    // Guessed bytes stand in the history too: the bytes that copy them are
    // decoded with the guess.
    remember(bytes, kind == ByteKind::lost ? 0 : kind == ByteKind::unverified ? 2 : 1);
}

void SalvagedBytes::put_decoded(std::uint64_t length, std::uint32_t crc, std::string_view window,
                                ByteKind kind) {
    if (record_ != nullptr) {
        record_->skip(length);
    }
    crc_ = crc32_join(crc_, crc, length);
    tally(kind, length);
    produced_ += length - window.size();
    remember(window, kind == ByteKind::unverified ? 2 : 1);
}

void SalvagedBytes::tally(ByteKind kind, std::uint64_t length) {
    counts_[static_cast<std::size_t>(kind)] += length;
    if (kind != ByteKind::recovered || length == 0) {
        return;
    }
    if (!ranges_.empty() && ranges_.back().end == produced_) {
        ranges_.back().end += length;
    } else {
        ranges_.push_back({produced_, produced_ + length});
    }
}

void SalvagedBytes::put_zeros(std::uint64_t count) {
    static const std::string zeros(CHUNK, '\0');
    while (count > 0) {
        const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(count, CHUNK));
        put({zeros.data(), here}, ByteKind::lost);
        count -= here;
    }
}

std::string SalvagedBytes::history(char filler, bool& all_known) const {
    std::string out(DEFLATE_WINDOW, filler);
    all_known = produced_ >= DEFLATE_WINDOW;
    for (std::size_t i = 0; i < DEFLATE_WINDOW; ++i) {
        if (i + produced_ < DEFLATE_WINDOW) {
            continue;
        }
        const std::size_t at = static_cast<std::size_t>((produced_ + i) % DEFLATE_WINDOW);
        if (decoded_[at] != 0) {
            out[i] = bytes_[at];
        } else {
            all_known = false;
        }
    }
    return out;
}

std::string SalvagedBytes::history_lost() const {
    std::string out(DEFLATE_WINDOW, '\1');
    for (std::size_t i = 0; i < DEFLATE_WINDOW; ++i) {
        if (i + produced_ >= DEFLATE_WINDOW) {
            out[i] = decoded_[static_cast<std::size_t>((produced_ + i) % DEFLATE_WINDOW)] != 0
                         ? '\0'
                         : '\1';
        }
    }
    return out;
}

std::string SalvagedBytes::history_unverified() const {
    std::string out(DEFLATE_WINDOW, '\0');
    bool any = false;
    for (std::size_t i = 0; i < DEFLATE_WINDOW; ++i) {
        if (i + produced_ >= DEFLATE_WINDOW &&
            decoded_[static_cast<std::size_t>((produced_ + i) % DEFLATE_WINDOW)] == 2) {
            out[i] = '\1';
            any = true;
        }
    }
    return any ? out : std::string();
}

void SalvagedBytes::remember(std::string_view bytes, char decoded) {
    const std::string_view last =
        bytes.substr(bytes.size() - std::min(bytes.size(), DEFLATE_WINDOW));
    std::size_t at =
        static_cast<std::size_t>((produced_ + bytes.size() - last.size()) % DEFLATE_WINDOW);
    for (std::size_t done = 0; done < last.size();) {
        const std::size_t count = std::min(last.size() - done, DEFLATE_WINDOW - at);
        std::memcpy(bytes_.data() + at, last.data() + done, count);
        std::memset(decoded_.data() + at, decoded, count);
        done += count;
        at = (at + count) % DEFLATE_WINDOW;
    }
    produced_ += bytes.size();
}

void play_back(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
               SalvagedBytes& out, UnknownBytesFiller& filler, const AlreadyDecoded* decoded,
               LostSpanFiller* tracer, LostCopies* copies) {
    const std::uint64_t data_size = data_available(source, entry);
    for (const SalvagePiece& piece : plan.pieces) {
        if (decoded != nullptr && out.record() != nullptr && &piece == &plan.pieces.front() &&
            piece.kind == SalvagePiece::Kind::inflate && piece.input_bit == 0 &&
            piece.header_bit == NO_BIT && piece.flip_bit == NO_BIT &&
            piece.flip_output_bit == NO_BIT && decoded->recorded >= piece.length) {
            put_recorded(out, piece.length, piece.decoded_as, tracer, decoded->head);
            continue;
        }
        // With a tracer the first piece is decoded again: its bytes are
        // text to find the lost bytes' surroundings in.
        if (decoded != nullptr && decoded->head && &piece == &plan.pieces.front() &&
            tracer == nullptr && out.record() == nullptr) {
            out.put_decoded(decoded->head->length, decoded->head->crc, decoded->head->window,
                            piece.decoded_as);
            continue;
        }
        if (decoded != nullptr && decoded->tail && &piece == &plan.pieces.back()) {
            SalvagePiece head = piece;
            head.length = decoded->tail->from;
            play_inflate(source, entry, head, data_size, out, filler, tracer, copies);
            out.put_decoded(piece.length - decoded->tail->from, decoded->tail->crc, {},
                            piece.decoded_as);
            continue;
        }
        switch (piece.kind) {
            case SalvagePiece::Kind::copy:
                play_copy(source, entry, piece, out);
                break;
            case SalvagePiece::Kind::inflate: {
                // Only the last piece's copies are kept: an earlier piece's
                // lost bytes are others.
                const bool last = &piece == &plan.pieces.back();
                if (copies != nullptr && !last && tracer != nullptr && piece.known_history) {
                    copies->incomplete = true;
                }
                // The tracer follows the last piece's copies, and learns from
                // the first; a piece between gaps is neither, but the last
                // piece may copy its lost bytes: they take the values chosen
                // for them (only ever chosen after planning played it).
                play_inflate(source, entry, piece, data_size, out, filler,
                             last || piece.input_bit == 0 ? tracer : nullptr,
                             last ? copies : nullptr,
                             !last && !plan.fill_values.empty() ? &plan : nullptr);
                break;
            }
            case SalvagePiece::Kind::zeros:
                play_lost(plan, piece, out);
                break;
            case SalvagePiece::Kind::decoded:
                break;  // only in plans of method_salvage.h, which writes them itself
        }
    }
}

}  // namespace zip_repair::detail

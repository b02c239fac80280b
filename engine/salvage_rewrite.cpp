/*
 * Turns salvage plans into the stored entries that replace damaged ones in the repaired archive.
 * Damaged entries are planned in parallel, either in one batch or ahead of time by threads that
 * take them from a locked queue; both results end up in one vector indexed like the entries. From
 * those plans come first the new offsets, sizes and CRC-32s, then the headers and data, which have
 * to be written in the same order for the offsets to hold. Each entry's data comes from scratch
 * files, from spans of the source or from playing the plan back, and last the counts go into the
 * result and its notes.
 */
#include "salvage_rewrite.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "display_name.h"
#include "inflate_backend.h"
#include "method_decoders.h"
#include "parallel.h"
#include "salvage_crc.h"
#include "wording.h"

namespace zip_repair::detail {

namespace {

// APPNOTE 4.4.3.2: 1.0 is enough for stored data without ZIP64 records.
constexpr std::uint16_t STORED_VERSION_NEEDED = 10;
// Scratch files open at once, each one descriptor: entries past them are
// produced again when written.
constexpr unsigned MAX_SCRATCH_FILES = 64;
// The piece of a scratch file read back at a time.
constexpr std::size_t READ_BACK_CHUNK = std::size_t{1} << 20;

// The marker value itself already needs ZIP64: a size of exactly 0xFFFFFFFF in a 32-bit field
// would be read as "see the ZIP64 field", so 4,294,967,294 is the largest size written plainly.
bool needs_zip64(std::uint64_t size) { return size >= ZIP64_MARKER; }

std::uint32_t field_u32(std::uint64_t value) {
    return needs_zip64(value) ? ZIP64_MARKER : static_cast<std::uint32_t>(value);
}

}  // namespace

namespace {

// Unchecked data is not treated as damaged, so such an entry is not planned here and keeps its
// default-constructed plan.
bool damaged(DataState state) {
    return state != DataState::intact && state != DataState::unchecked;
}

// What planning one entry may use: its data's CRC-32, and a scratch file
// while fewer than MAX_SCRATCH_FILES were handed out by scratch_files.
PlanAids aids_of(const Entry& entry, std::optional<std::uint32_t> data_crc,
                 const std::filesystem::path* scratch_beside,
                 std::atomic<unsigned>& scratch_files) {
    // The counter is raised only for deflate entries with somewhere to put a scratch file, since
    // && stops before fetch_add otherwise. It may climb past the limit, but as each caller
    // compares the value before its own increment, exactly the callers that saw 0 to 63 get a
    // file, however the threads interleave.
    PlanAids own;
    own.data_crc = data_crc;
    if (scratch_beside != nullptr && entry.method == DEFLATE_METHOD &&
        scratch_files.fetch_add(1) < MAX_SCRATCH_FILES) {
        own.scratch_beside = scratch_beside;
    }
    return own;
}

// plan_salvages, its scratch files counted by scratch_files.
std::vector<SalvagePlan> plan_damaged(const ByteSource& source, const std::vector<Entry>& entries,
                                      const std::vector<DataState>& states, unsigned max_threads,
                                      const SalvageAids& aids,
                                      std::atomic<unsigned>& scratch_files) {
    // The work goes by position in to_plan, the results by position in entries: with entries 2 and
    // 7 damaged, item 1 fills plans[7]. No two items share a slot, so the threads write plans
    // without a lock.
    std::vector<std::size_t> to_plan;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (damaged(states[k])) {
            to_plan.push_back(k);
        }
    }
    std::vector<SalvagePlan> plans(entries.size());
    for_each_on_threads(to_plan.size(), max_threads, [&] {
        return [&](std::size_t k) {
            const std::size_t at = to_plan[k];
            const PlanAids own = aids_of(
                entries[at], aids.data_crcs != nullptr ? (*aids.data_crcs)[at] : std::nullopt,
                aids.scratch_beside, scratch_files);
            plans[at] = plan_salvage(source, entries[at], states[at], own);
        };
    });
    return plans;
}

}  // namespace

// State the planning threads share with their owner. The source and entries are held by reference
// and must outlive the threads. plans and handed get their full size at the start, so no slot
// moves while threads run.
struct SalvagesAhead::Shared {
    Shared(const ByteSource& from, const std::vector<Entry>& listed,
           const std::filesystem::path* beside)
        : source(from),
          entries(listed),
          scratch_beside(beside),
          plans(listed.size()),
          handed(listed.size(), false) {}

    struct Item {
        std::size_t at = 0;
        DataState state = DataState::intact;
        std::optional<std::uint32_t> data_crc;
    };

    const ByteSource& source;
    const std::vector<Entry>& entries;
    const std::filesystem::path* const scratch_beside;
    std::atomic<unsigned> scratch_files = 0;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Item> waiting;  // under lock, as are closed and failure
    bool closed = false;
    // The first exception a thread met; once set, threads that come back for work stop, and take
    // throws it on the caller's thread.
    std::exception_ptr failure;
    std::vector<SalvagePlan> plans;  // each written by the thread that planned it
    // Unlike plans, this needs the lock even for different entries: vector<bool> packs
    // neighbouring flags into the same bytes.
    std::vector<bool> handed;        // under lock
    unsigned idle = 0;               // threads waiting for an item, under lock
    std::vector<std::jthread> threads;
};

SalvagesAhead::SalvagesAhead(const ByteSource& source, const std::vector<Entry>& entries,
                             const std::filesystem::path* scratch_beside)
    : shared_(std::make_unique<Shared>(source, entries, scratch_beside)) {}

// Drops what is still queued but waits for plans already under way. closed has to be set before
// the threads are joined, since work() does not look at a jthread's stop request and would
// otherwise wait forever. The lock is released first, as the threads need it to leave.
SalvagesAhead::~SalvagesAhead() {
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->closed = true;
        shared_->waiting.clear();
    }
    shared_->ready.notify_all();
    shared_->threads.clear();  // each joins
}

// Queues entry k for planning and returns without waiting for it. Each entry should be handed over
// once, and none after take: two items for one entry could have two threads writing the same plan.
void SalvagesAhead::plan(std::size_t k, DataState state, std::optional<std::uint32_t> data_crc) {
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->handed[k] = true;
        shared_->waiting.push_back({k, state, data_crc});
        // Threads are started as damage is found, up to as many as the
        // hardware runs, and none where the archive is sound.
        const unsigned most = std::max(1u, std::thread::hardware_concurrency());
        // A thread is added only when the waiting ones cannot cover the queue: with 1 idle and 2
        // items queued one starts, with 2 idle none does. A new thread counts as idle only once it
        // runs, so quick calls in a row may start several. It blocks on the lock until this block
        // ends.
        if (shared_->idle < shared_->waiting.size() && shared_->threads.size() < most) {
            shared_->threads.emplace_back([this] { work(); });
        }
    }
    // If all threads are busy this wakes nobody, and nothing is lost: each checks the queue before
    // it waits again.
    shared_->ready.notify_one();
}

void SalvagesAhead::work() {
    Shared& shared = *shared_;
    for (;;) {
        Shared::Item item;
        {
            std::unique_lock<std::mutex> hold(shared.lock);
            ++shared.idle;
            shared.ready.wait(hold, [&] { return shared.closed || !shared.waiting.empty(); });
            --shared.idle;
            // An empty queue here means closed was set, as the wait ends for nothing else. Closed
            // with items left does not stop the loop, which is how take gets the whole queue
            // planned.
            if (shared.waiting.empty() || shared.failure) {
                return;
            }
            item = shared.waiting.front();
            shared.waiting.pop_front();
        }
        // Planning runs outside the lock, so entries are planned side by side. An exception must
        // not leave the thread, as that would end the program, so it is kept for take.
        try {
            const Entry& entry = shared.entries[item.at];
            shared.plans[item.at] = plan_salvage(
                shared.source, entry, item.state,
                aids_of(entry, item.data_crc, shared.scratch_beside, shared.scratch_files));
        } catch (...) {
            const std::lock_guard<std::mutex> hold(shared.lock);
            if (!shared.failure) {
                shared.failure = std::current_exception();
            }
            // Nothing more is worth planning once take is bound to throw. Items queued after this
            // are not planned either, because each thread checks failure before taking one.
            shared.waiting.clear();
            return;
        }
    }
}

// Ends the planning and moves the plans out, so it is to be called once. Only the slots of entries
// handed to plan are overwritten; both vectors must be as long as the entries.
void SalvagesAhead::take(std::vector<SalvagePlan>& plans, std::vector<bool>& handed) {
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->closed = true;
    }
    shared_->ready.notify_all();
    shared_->threads.clear();  // each plans what is left, then joins
    // Read without the lock, as are plans and handed below: joining the threads has made their
    // writes visible and left no other thread to change them.
    if (shared_->failure) {
        std::rethrow_exception(shared_->failure);
    }
    for (std::size_t k = 0; k < shared_->handed.size(); ++k) {
        if (shared_->handed[k]) {
            plans[k] = std::move(shared_->plans[k]);
            handed[k] = true;
        }
    }
}

std::vector<SalvagePlan> plan_salvages(const ByteSource& source, const std::vector<Entry>& entries,
                                       const std::vector<DataState>& states, unsigned max_threads,
                                       const SalvageAids& aids) {
    std::atomic<unsigned> scratch_files = 0;
    return plan_damaged(source, entries, states, max_threads, aids, scratch_files);
}

std::vector<SalvagePlan> plan_salvages_in_parts(const ByteSource& source,
                                                const std::vector<std::uint64_t>& breaks,
                                                const std::vector<Entry>& entries,
                                                const std::vector<DataState>& states,
                                                const std::vector<std::size_t>& into_breaks,
                                                const SalvageAids& aids, SalvagesAhead* ahead) {
    // Entries planned elsewhere are marked intact in this copy only, so that plan_damaged passes
    // over them and no entry is planned twice by it; the caller's states stay as they are.
    std::vector<DataState> others = states;
    for (const std::size_t k : into_breaks) {
        others[k] = DataState::intact;  // planned below
    }
    std::vector<SalvagePlan> early(entries.size());
    std::vector<bool> handed(entries.size(), false);
    unsigned early_scratch_files = 0;
    if (ahead != nullptr) {
        ahead->take(early, handed);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (handed[k]) {
                others[k] = DataState::intact;  // planned already
                // Counts each deflate entry planned ahead as one scratch file, so both rounds
                // share one limit: after 10 of them, plan_damaged may hand out 54 more; after 64
                // or more, none.
                early_scratch_files += entries[k].method == DEFLATE_METHOD;
            }
        }
    }
    std::atomic<unsigned> scratch_files = early_scratch_files;
    std::vector<SalvagePlan> plans = plan_damaged(source, entries, others, 0, aids, scratch_files);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (handed[k]) {
            plans[k] = std::move(early[k]);
        }
    }
    // Comes last, so for an entry that was also planned ahead this plan is the one that stays.
    for (const std::size_t k : into_breaks) {
        // The entry's data can reach no further than the first break after its header. With breaks
        // at 100 and 200, an entry at 40 ends at 100 and one at exactly 100 ends at 200. breaks
        // must be sorted and hold one beyond each such offset, since the result is dereferenced
        // unchecked. The stretch starts at 0, so the entry's offsets still fit it.
        const std::uint64_t end =
            *std::upper_bound(breaks.begin(), breaks.end(), entries[k].offset);
        PlanAids own;
        own.scratch_beside = aids.scratch_beside;
        plans[k] = plan_salvage(Stretch(source, 0, end), entries[k], DataState::cut_off, own);
    }
    return plans;
}

// Lays the rewritten entries out one after another from start and leaves in end the offset after
// the last. Entries not rewritten are returned unchanged, in their places. For start 1000, a
// 5-byte name, no extra field and 200 bytes of data, the 30-byte fixed header puts the data at
// 1035 and end at 1235.
std::vector<Entry> rewritten_entries(const std::vector<Entry>& entries,
                                     const std::vector<SalvagePlan>& plans, std::uint64_t start,
                                     std::uint64_t& end, RecordText& text) {
    std::vector<Entry> listed = entries;
    end = start;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        if (!plans[k].rewritten) {
            continue;
        }
        Entry& entry = listed[k];
        entry.offset = end;
        entry.version_needed = STORED_VERSION_NEEDED;
        // Keeps only the bit that says how the name is encoded. The others described the old data,
        // such as a data descriptor after it, which the stored copy does not have.
        entry.flags &= UTF8_FLAG;
        entry.method = 0;
        entry.crc32 = plans[k].crc32;
        entry.compressed_size = plans[k].size;
        entry.uncompressed_size = plans[k].size;
        // Old ZIP64 fields must go, as _build_local_header adds its own where the new size needs
        // one. This has to come before the header's length is worked out below, which counts the
        // new extra field.
        entry.set_text(text, entry.name(), without_zip64_fields(well_formed_extra(entry.extra())));
        entry.sizes_from_zip64 = false;
        entry.descriptor_missing = false;
        // ZIP64 field: ID, length and both sizes.
        const std::uint64_t header = LOCAL_HEADER_SIZE + entry.name().size() +
                                     entry.extra().size() + (needs_zip64(plans[k].size) ? 20 : 0);
        entry.data_offset = end + header;
        end = entry.data_offset + plans[k].size;
    }
    return listed;
}

// Gives the header followed by name and extra field, with the ZIP64 field first among the extras.
// Its length has to match what rewritten_entries reckoned, or the data and each later entry would
// lie off their listed offsets; both add the 20 bytes by the same needs_zip64 test, as the two
// sizes are equal there.
std::string _build_local_header(const Entry& rewritten) {
    const bool zip64 =
        needs_zip64(rewritten.uncompressed_size) || needs_zip64(rewritten.compressed_size);
    std::array<char, 20> zip64_field{};
    if (zip64) {
        store_u16(zip64_field, 0, ZIP64_EXTRA_ID);
        store_u16(zip64_field, 2, 16);
        store_u64(zip64_field, 4, rewritten.uncompressed_size);
        store_u64(zip64_field, 12, rewritten.compressed_size);
    }
    const std::size_t extra_size = (zip64 ? zip64_field.size() : 0) + rewritten.extra().size();
    // The ZIP64 field counts too: 65,520 bytes of other fields fit on their own but come to 65,540
    // with it. Without this check the cast to 16 bits below would silently cut the length.
    if (extra_size > 0xFFFF) {
        throw ZipRepairError("the extra field of a salvaged file's header is " +
                             group_thousands(extra_size) +
                             " bytes long, more than the 65,535 its ZIP field can hold");
    }
    std::array<char, LOCAL_HEADER_SIZE> fixed{};
    std::copy(LOCAL_SIG.begin(), LOCAL_SIG.end(), fixed.begin());
    // Stored data alone needs version 10, but a ZIP64 field asks for more, so the higher one is
    // taken.
    store_u16(fixed, 4,
              zip64 ? std::max(rewritten.version_needed, ZIP64_VERSION_NEEDED)
                    : rewritten.version_needed);
    store_u16(fixed, 6, rewritten.flags);
    store_u16(fixed, 8, rewritten.method);
    store_u16(fixed, 10, rewritten.mod_time);
    store_u16(fixed, 12, rewritten.mod_date);
    store_u32(fixed, 14, rewritten.crc32);
    // A local header's ZIP64 field holds both sizes (APPNOTE 4.5.3), and
    // each of its fields only where the header's own says 0xFFFFFFFF: so
    // both do, or readers parse the field wrongly.
    store_u32(fixed, 18, zip64 ? ZIP64_MARKER : field_u32(rewritten.compressed_size));
    store_u32(fixed, 22, zip64 ? ZIP64_MARKER : field_u32(rewritten.uncompressed_size));
    store_u16(fixed, 26, static_cast<std::uint16_t>(rewritten.name().size()));
    store_u16(fixed, 28, static_cast<std::uint16_t>(extra_size));
    std::string out(fixed.data(), fixed.size());
    out += rewritten.name();
    out.append(zip64_field.data(), zip64 ? zip64_field.size() : 0);
    return out += rewritten.extra();
}

namespace {

[[noreturn]] void fail_differently(const std::string& input, const Entry& entry) {
    throw ZipRepairError("cannot repair \"" + input + "\": the data salvaged from \"" +
                         display_name(entry.name(), entry.flags) +
                         "\" came out differently the second time it was read");
}

// Whether the plan's bytes are the source's data as it is, in pieces that
// follow one another, but for flipped bits: a stored entry's, its damage
// left in place or a flipped bit corrected.
bool copies_data(const SalvagePlan& plan) {
    // next is both the bytes covered so far and where the next piece must start, in input and
    // output alike: after a first piece of 100 bytes, the second must have input_bit 800 and
    // output_offset 100. The final comparison rejects pieces that stop short of the plan's size.
    std::uint64_t next = 0;
    for (const SalvagePiece& piece : plan.pieces) {
        if (piece.kind != SalvagePiece::Kind::copy || piece.input_bit != next * 8 ||
            piece.output_offset != next) {
            return false;
        }
        next += piece.length;
    }
    return next == plan.size;
}

// The data of a plan copies_data holds, from the source: spans copied as
// they are, a byte with a bit flipped given on its own.
void copy_data(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
               const RewrittenSink& sink) {
    std::uint64_t from = 0;  // what is not yet given
    for (const SalvagePiece& piece : plan.pieces) {
        // The bit is counted from the piece's own start, with UINT64_MAX for none. In a piece at
        // offset 100, flip 43 means byte 105 and bit 3 from the lowest, a mask of 8. The bytes
        // before 105 go out as a span, then the changed byte, and from becomes 106.
        const std::uint64_t flip = piece.flip_output_bit;
        if (flip == UINT64_MAX || flip / 8 >= piece.length) {
            // from stays put here, so pieces without a flip are gathered into one longer span.
            continue;
        }
        const std::uint64_t at = piece.output_offset + flip / 8;
        if (at > from) {
            sink.source_span(entry.data_offset + from, at - from);
        }
        char byte = 0;
        source.read(entry.data_offset + at, &byte, 1);
        byte = static_cast<char>(byte ^ (1 << (flip % 8)));
        sink.bytes({&byte, 1});
        from = at + 1;
    }
    if (plan.size > from) {
        sink.source_span(entry.data_offset + from, plan.size - from);
    }
}

// The CRC-32 of the first size bytes of scratch, read back.
std::uint32_t crc_of(const ScratchFile& scratch, std::uint64_t size) {
    const auto buffer = std::make_unique<char[]>(READ_BACK_CHUNK);
    std::uint32_t crc = 0;
    // The last round reads only what is left, and a size of 0 reads nothing and gives 0, the
    // CRC-32 of no bytes.
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(READ_BACK_CHUNK, size - at));
        scratch.read(at, buffer.get(), count);
        crc = crc32_update(crc, reinterpret_cast<const unsigned char*>(buffer.get()), count);
        at += count;
    }
    return crc;
}

}  // namespace

// Writes each rewritten entry's header and data in the entries' order, which the offsets in listed
// rely on. entries gives where the old data lies, listed what the new header says; entries that
// are not rewritten are skipped.
void write_rewritten(const ByteSource& source, const std::vector<Entry>& entries,
                     const std::vector<Entry>& listed, const std::vector<SalvagePlan>& plans,
                     const RewrittenSink& sink, const std::string& input) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const SalvagePlan& plan = plans[k];
        if (!plan.rewritten) {
            continue;
        }
        if (plan.scratch && sink.scratch) {
            // Read back before the header claims them: bytes that did not
            // reach the files as planned would make the copy lie.
            const std::uint64_t head = plan.rest ? plan.rest_at : plan.size;
            std::uint32_t crc = crc_of(*plan.scratch, head);
            if (plan.rest) {
                crc = crc32_join(crc, crc_of(*plan.rest, plan.size - head), plan.size - head);
            }
            if (plan.scratch->written() < head || crc != plan.crc32 ||
                (plan.rest && plan.rest->written() < plan.size - head)) {
                fail_differently(input, entries[k]);
            }
            sink.bytes(_build_local_header(listed[k]));
            sink.scratch(*plan.scratch, head);
            if (plan.rest) {
                sink.scratch(*plan.rest, plan.size - head);
            }
            continue;
        }
        sink.bytes(_build_local_header(listed[k]));
        if (sink.source_span && copies_data(plan)) {
            // The input's bytes as they are, copied like the rest of them:
            // the copy is renamed into place only if the input did not change
            // since the check read them for this CRC-32.
            copy_data(source, entries[k], plan, sink);
            continue;
        }
        // The header already holds the CRC-32 and size, so bytes that come
        // out otherwise the second time would make the copy lie.
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        // Here the check can only come after the bytes have gone to the sink, unlike with scratch
        // files, so when this throws the output already holds a wrong entry and must be dropped.
        write_salvage(source, entries[k], plan, [&](std::string_view bytes) {
            crc = crc32_update(crc, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
            size += bytes.size();
            sink.bytes(bytes);
        });
        if (crc != plan.crc32 || size != plan.size) {
            fail_differently(input, entries[k]);
        }
    }
}

void write_rewritten(const ByteSource& source, const std::vector<Entry>& entries,
                     const std::vector<Entry>& listed, const std::vector<SalvagePlan>& plans,
                     const SalvageSink& sink, const std::string& input) {
    // With neither a scratch nor a span function given, every rewritten entry is played back
    // through write_salvage and checked against its plan as it goes out.
    write_rewritten(source, entries, listed, plans, RewrittenSink{sink, {}, {}}, input);
}

std::string salvage_share(const Entry& entry, const SalvagePlan& plan) {
    // The size passed is the entry's own uncompressed_size, not plan.size; in an entry from
    // rewritten_entries the two are equal.
    return salvage_share(SalvagedBytes{plan.corrected, entry.uncompressed_size,
                                       plan.bytes_recovered, plan.bytes_guessed,
                                       plan.bytes_unverified, plan.bytes_lost});
}

// Adds the plans' counts to those result already has, but sets entries_salvaged anew. Where
// nothing was rewritten it adds no note and returns an empty string.
std::string record_salvage(const std::vector<Entry>& entries, const std::vector<SalvagePlan>& plans,
                           RepairResult& result) {
    std::vector<std::size_t> salvaged;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const SalvagePlan& plan = plans[k];
        if (!plan.rewritten) {
            continue;
        }
        salvaged.push_back(k);
        result.entries_corrected += plan.corrected;
        result.bytes_recovered += plan.bytes_recovered;
        result.bytes_guessed += plan.bytes_guessed;
        result.bytes_unverified += plan.bytes_unverified;
        result.bytes_lost += plan.bytes_lost;
    }
    result.entries_salvaged = salvaged.size();
    if (salvaged.empty()) {
        return {};
    }
    // The k given to this function is a place in salvaged, not in entries, hence the double
    // lookup.
    Note note = salvaged_note(salvaged.size(), [&](std::size_t k) {
        const Entry& entry = entries[salvaged[k]];
        return display_name(entry.name(), entry.flags) + " (" +
               salvage_share(entry, plans[salvaged[k]]) + ")";
    });
    // notes and note_kinds are filled together, so that a note and its kind keep the same index.
    result.notes.push_back(std::move(note.text));
    result.note_kinds.push_back(note.kind);
    // Has to come after the loop, as the line is made from the totals in result.
    return salvaged_line(result);
}

}  // namespace zip_repair::detail

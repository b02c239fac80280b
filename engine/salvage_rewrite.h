// Salvaged entries in a repaired copy: after the input's bytes, each gets a
// new local header and its salvaged data, stored, and the rebuilt directory's
// record for it points there. Every other entry is recorded as it is.
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_window.h"
#include "data_check.h"
#include "salvage.h"
#include "zip_records.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// What planning many entries may use beyond their data.
struct SalvageAids {
    // Per entry, where the check read a stored entry's data whole: its
    // CRC-32 (check_entries' data_crcs).
    const std::vector<std::optional<std::uint32_t>>* data_crcs = nullptr;
    // Where the scratch files for salvaged bytes may be made (beside this
    // path), each damaged deflated entry's bytes written once, while
    // planned; null: produced again when written.
    const std::filesystem::path* scratch_beside = nullptr;
};

// Damaged entries planned while the check goes on: each handed over as soon
// as its check fails, and planned on threads of its own, so that damage
// found early is salvaged while the rest of the archive is still checked
// and copied. Each plan is the one plan_salvages makes of its entry. The
// source and entries must outlive it; an entry handed over is not changed
// until its plan is taken.
class SalvagesAhead {
public:
    SalvagesAhead(const ByteSource& source, const std::vector<Entry>& entries,
                  const std::filesystem::path* scratch_beside);
    // Waits for the plans begun; those not begun are dropped.
    ~SalvagesAhead();
    SalvagesAhead(const SalvagesAhead&) = delete;
    SalvagesAhead& operator=(const SalvagesAhead&) = delete;

    // Plans entry k, found in state, with the CRC-32 the check read of its
    // stored data, if whole. From any thread.
    void plan(std::size_t k, DataState state, std::optional<std::uint32_t> data_crc);
    // Waits for every plan handed over, and puts each into plans (one per
    // entry) at its place, marking it in handed (one per entry). Rethrows
    // the first failure. Once only.
    void take(std::vector<SalvagePlan>& plans, std::vector<bool>& handed);

private:
    void work();

    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// One plan per entry, in list order: each damaged entry's (states as
// check_entries gives them), and an empty one (rewritten false) for every
// other. Planned on up to max_threads threads (0: as many as the hardware
// runs); at most 64 of them get scratch files, the others are produced
// again when written. Throws what the source throws, and ZipRepairError
// when a scratch file cannot be written.
std::vector<SalvagePlan> plan_salvages(const ByteSource& source, const std::vector<Entry>& entries,
                                       const std::vector<DataState>& states,
                                       unsigned max_threads = 0, const SalvageAids& aids = {});

// plan_salvages over a source in which bytes are missing at breaks
// (ascending), except that each entry at a place in into_breaks is planned
// as cut off where its break is, from the bytes before it alone.
// The plans of ahead, if given, are taken for the entries it was handed.
std::vector<SalvagePlan> plan_salvages_in_parts(const ByteSource& source,
                                                const std::vector<std::uint64_t>& breaks,
                                                const std::vector<Entry>& entries,
                                                const std::vector<DataState>& states,
                                                const std::vector<std::size_t>& into_breaks,
                                                const SalvageAids& aids = {},
                                                SalvagesAhead* ahead = nullptr);

// The entries as the rebuilt directory records them when the rewritten ones
// follow one another from start, in list order: stored, with the salvaged
// bytes' CRC-32 and sizes, flag bit 11 alone kept, version needed 1.0 and
// the extra field without its ZIP64 fields (the directory writes a fresh
// one where a value needs it). end receives where the last one's data ends;
// text keeps their new extra fields.
std::vector<Entry> rewritten_entries(const std::vector<Entry>& entries,
                                     const std::vector<SalvagePlan>& plans, std::uint64_t start,
                                     std::uint64_t& end, RecordText& text);

// A rewritten entry's new local header, with a ZIP64 field holding both
// sizes (APPNOTE 4.5.3) where they do not fit 32 bits. Throws ZipRepairError
// when its extra field then does not fit the 16-bit length.
std::string _build_local_header(const Entry& rewritten);

// Where write_rewritten puts the bytes, each after the last: bytes; length
// bytes of the source from offset, as they are (a stored entry's data, the
// source being the input; without it they are read and go to bytes); and
// the first length bytes of a scratch file (without it, read back and given
// to bytes).
struct RewrittenSink {
    SalvageSink bytes;
    std::function<void(std::uint64_t offset, std::uint64_t length)> source_span;
    std::function<void(const ScratchFile& scratch, std::uint64_t length)> scratch;
};

// Writes each rewritten entry's new local header and salvaged data to sink,
// in list order: the bytes rewritten_entries laid out, listed being what it
// returned. Bytes a scratch file holds are checked against the planned
// CRC-32 and size before the header claims them. Throws ZipRepairError,
// naming input, when an entry's data comes out other than planned (the
// input changed between the reads), and what the source throws.
void write_rewritten(const ByteSource& source, const std::vector<Entry>& entries,
                     const std::vector<Entry>& listed, const std::vector<SalvagePlan>& plans,
                     const RewrittenSink& sink, const std::string& input);
// The same with every byte given to sink.
void write_rewritten(const ByteSource& source, const std::vector<Entry>& entries,
                     const std::vector<Entry>& listed, const std::vector<SalvagePlan>& plans,
                     const SalvageSink& sink, const std::string& input);

// Fills the salvage's counts into result and its note (after the check's);
// returns the log line, empty when nothing was salvaged.
std::string record_salvage(const std::vector<Entry>& entries, const std::vector<SalvagePlan>& plans,
                           RepairResult& result);

// What a note says of one salvaged entry: "corrected exactly"; the share of
// its recorded size recovered ("97.3% recovered"), and of the other kinds
// there are ("97.3% recovered, 1.2% unverified"); where the damage was not
// located, how much decoded ("damage not located: 100% decoded, none
// verified"); where the recorded size says nothing, bytes instead of shares.
std::string salvage_share(const Entry& entry, const SalvagePlan& plan);

}  // namespace zip_repair::detail

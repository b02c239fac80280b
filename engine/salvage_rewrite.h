// Salvaged entries in a repaired copy: after the input's bytes, each gets a
// new local header and its salvaged data, stored, and the rebuilt directory's
// record for it points there. Every other entry is recorded as it is.
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_window.h"
#include "data_check.h"
#include "salvage.h"
#include "zip_records.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// One plan per entry, in list order: each damaged entry's (states as
// check_entries gives them), and an empty one (rewritten false) for every
// other. Planned on up to max_threads threads (0: as many as the hardware
// runs). Throws what the source throws.
std::vector<SalvagePlan> plan_salvages(const ByteSource& source, const std::vector<Entry>& entries,
                                       const std::vector<DataState>& states,
                                       unsigned max_threads = 0);

// plan_salvages over a source in which bytes are missing at breaks
// (ascending), except that each entry at a place in into_breaks is planned
// as cut off where its break is, from the bytes before it alone.
std::vector<SalvagePlan> plan_salvages_in_parts(const ByteSource& source,
                                                const std::vector<std::uint64_t>& breaks,
                                                const std::vector<Entry>& entries,
                                                const std::vector<DataState>& states,
                                                const std::vector<std::size_t>& into_breaks);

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

// Writes each rewritten entry's new local header and salvaged data to sink,
// in list order: the bytes rewritten_entries laid out, listed being what it
// returned. Throws ZipRepairError, naming input, when an entry's data comes
// out other than planned (the input changed between the reads), and what
// the source throws.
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

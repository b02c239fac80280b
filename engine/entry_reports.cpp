/*
 * Merges the entries that were placed and the headers that were left out into one list of reports
 * ordered by offset. Both kinds share the plain header fields; the state and reason then come from
 * the check's verdict and the salvage plan, or from why the header was left out. The lists of
 * verdicts and plans run parallel to the placed entries, so one index serves all three.
 */
#include "entry_reports.h"

#include "display_name.h"
#include "method_decoders.h"
#include "salvage_rewrite.h"
#include "wording.h"

namespace zip_repair::detail {

namespace {

// Each report is filled where it stays: 65,000 of them are written once.
void fill(EntryReport& report, std::string_view raw_name, std::uint16_t flags, std::uint64_t offset,
          std::uint64_t compressed_size, std::uint64_t uncompressed_size, std::uint16_t method) {
    report.name = display_name(raw_name, flags);
    report.header_offset = offset;
    report.compressed_size = compressed_size;
    report.uncompressed_size = uncompressed_size;
    report.method = method;
    report.encrypted = (flags & ENCRYPTED_FLAG) != 0;
}

// A null state means that no check ran, a null plan that no salvage did. The tests go from the
// best verdict down, so the plan matters only for data that is neither intact nor unchecked.
void fill_placed(EntryReport& report, const Entry& entry, const DataState* state,
                 const SalvagePlan* plan) {
    fill(report, entry.name(), entry.flags, entry.offset, entry.compressed_size,
         entry.uncompressed_size, entry.method);
    report.from_descriptor = entry.from_descriptor;
    if (state == nullptr) {
        report.state = EntryState::not_checked;
    } else if (*state == DataState::intact) {
        report.state = EntryState::intact;
    } else if (*state == DataState::unchecked) {
        report.state = EntryState::unchecked;
    } else if (plan != nullptr && plan->rewritten) {
        // The reason joins the damage found with the share that was saved, and the byte counts are
        // filled in this branch alone; other states keep the report's defaults.
        report.state = plan->corrected ? EntryState::corrected : EntryState::salvaged;
        report.reason =
            std::string(damage_reason(entry, *state)) + ": " + salvage_share(entry, *plan);
        report.bytes_recovered = plan->bytes_recovered;
        report.bytes_guessed = plan->bytes_guessed;
        report.bytes_unverified = plan->bytes_unverified;
        report.bytes_lost = plan->bytes_lost;
        report.recovered_ranges = plan->recovered_ranges;
    } else {
        // Damaged data without a rewritten plan, whether salvage did not run or gave nothing to
        // write.
        report.state = EntryState::damaged;
        report.reason = damage_reason(entry, *state);
    }
}

void fill_left_out(EntryReport& report, const LeftOutHeader& header) {
    fill(report, header.name, header.flags, header.offset, header.compressed_size,
         header.uncompressed_size, header.method);
    report.state = EntryState::left_out;
    report.reason = left_out_reason(header.why);
}

}  // namespace

std::vector<EntryReport> entry_reports(const std::vector<Entry>& placed,
                                       const std::vector<DataState>& states,
                                       const std::vector<SalvagePlan>& plans,
                                       const std::vector<LeftOutHeader>& left_out) {
    std::vector<EntryReport> reports;
    // Room for both lists at once, so adding a report does not move the earlier ones.
    reports.reserve(placed.size() + left_out.size());
    // A list that is not empty must have an element for each placed entry, as it is indexed by p
    // without a further check.
    const bool checked = !states.empty();
    const bool salvaged = !plans.empty();
    std::size_t p = 0;
    std::size_t l = 0;
    while (p < placed.size() || l < left_out.size()) {
        // The size tests come first so that neither list is read past its end. Placed offsets 0
        // and 500 with a left-out 300 give 0, 300, 500; at equal offsets the left-out header goes
        // first.
        if (l == left_out.size() || (p < placed.size() && placed[p].offset < left_out[l].offset)) {
            fill_placed(reports.emplace_back(), placed[p], checked ? &states[p] : nullptr,
                        salvaged ? &plans[p] : nullptr);
            ++p;
        } else {
            fill_left_out(reports.emplace_back(), left_out[l++]);
        }
    }
    return reports;
}

}  // namespace zip_repair::detail

namespace zip_repair {

const char* entry_state_name(EntryState state) {
    switch (state) {
        case EntryState::intact:
            return "intact";
        case EntryState::damaged:
            return "damaged";
        case EntryState::salvaged:
            return "salvaged";
        case EntryState::corrected:
            return "corrected";
        case EntryState::unchecked:
            return "unchecked";
        case EntryState::not_checked:
            return "not_checked";
        case EntryState::left_out:
            return "left_out";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new state has no name here.
    return "";
}

}  // namespace zip_repair

// The repair of one archive as a pipeline of stages: open the input, scan
// it (copying its bytes meanwhile), check and salvage the entries found,
// encode the new directory and write the copy. Each stage returns what it
// found; the words module turns that into notes and log lines.
#include "repair_zip.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive_input.h"
#include "archive_progress.h"
#include "archive_window.h"
#include "copy_layout.h"
#include "data_check.h"
#include "display_name.h"
#include "entry_reports.h"
#include "file_io.h"
#include "file_kind.h"
#include "method_decoders.h"
#include "old_directory.h"
#include "relocated_entries.h"
#include "salvage_rewrite.h"
#include "transfer_damage.h"
#include "wording.h"
#include "wrapped_sizes.h"
#include "zip_records.h"
#include "zip_scan.h"

namespace zip_repair {

namespace {

using detail::utf8;

// From this many entries on, a thread of their own for the reports is worth
// its start.
constexpr std::size_t REPORTS_ON_A_THREAD_FROM = 4096;

void add_note(RepairResult& result, detail::Note note) {
    result.notes.push_back(std::move(note.text));
    result.note_kinds.push_back(note.kind);
}

Verdict verdict_of(const RepairResult& result) {
    if (!result.repaired) {
        return Verdict::not_repaired;
    }
    if (!result.missing_parts.empty() || !result.cut_parts.empty()) {
        return Verdict::parts_missing;
    }
    return result.damaged_names.empty() ? Verdict::repaired : Verdict::data_damaged;
}

detail::PartFindings parts_of(const detail::ArchiveInput& input) {
    return {input.set()->parts.size(), input.set()->missing_parts, input.cut_parts()};
}

// The progress of one archive, and the sources the stages read: the input
// itself, or, with a callback, views of it whose reads count.
class Tracking {
public:
    Tracking(const detail::ArchiveInput& input, const ArchiveProgressCallback& callback,
             bool writing, bool checking)
        : input_(input),
          progress_(callback, input.size(), writing ? input.size() : 0,
                    checking ? input.size() : 0),
          scanned_(input, progress_, Share::scan, Count::furthest_byte),
          checked_(input, progress_, Share::check, Count::bytes_read) {
        if (progress_.active()) {
            copied_ = [this](std::uint64_t bytes) { progress_.reach(Share::copy, bytes); };
        }
    }

    const detail::ByteSource& scan_source() const {
        return progress_.active() ? scanned_ : static_cast<const detail::ByteSource&>(input_);
    }
    const detail::ByteSource& check_source() const {
        return progress_.active() ? checked_ : static_cast<const detail::ByteSource&>(input_);
    }
    const detail::CopyProgress& copied() const { return copied_; }
    void scan_done() { progress_.reach(Share::scan, input_.size()); }
    void finish() { progress_.finish(); }

private:
    using Share = detail::ArchiveProgress::Share;
    using Count = detail::ProgressSource::Count;

    const detail::ArchiveInput& input_;
    detail::ArchiveProgress progress_;
    const detail::ProgressSource scanned_;
    const detail::ProgressSource checked_;
    detail::CopyProgress copied_;
};

// The folder an output path goes into.
std::filesystem::path folder_of(const std::filesystem::path& output_path) {
    std::filesystem::path folder = output_path.parent_path();
    return folder.empty() ? "." : folder;
}

// The input's bytes copied on a thread of their own from the scan's first
// find on: a scan that reads the whole file then costs little more than the
// copy alone. Only into a folder that exists, as nothing but the temporary
// file may be made before the records are encoded; the copy is removed on
// any failure.
class EarlyCopy {
public:
    EarlyCopy(const std::filesystem::path* output_path, const detail::ArchiveInput& input,
              const detail::CopyLayout& layout, const detail::CopyProgress& copied)
        : output_path_(output_path), input_(input), layout_(layout), copied_(copied) {}
    EarlyCopy(const EarlyCopy&) = delete;
    EarlyCopy& operator=(const EarlyCopy&) = delete;

    void start() {
        std::error_code error;
        if (!output_path_ || !std::filesystem::is_directory(folder_of(*output_path_), error) ||
            std::filesystem::is_directory(*output_path_, error)) {
            return;
        }
        try {
            copy_.emplace(*output_path_, layout_.spans(input_));
        } catch (const ZipRepairError&) {
            return;  // raised again, in its turn, where the copy is written
        }
        copier_ = std::jthread([this] {
            try {
                copy_->copy_head(copied_);
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }

    // The copy with the input's bytes in it, or null where none was started.
    detail::ReplacingCopy* finished() {
        if (!copy_) {
            return nullptr;
        }
        copier_.join();
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return &*copy_;
    }

    // Stops and removes the copy, whatever became of it.
    void abandon() {
        if (copier_.joinable()) {
            copier_.join();
        }
        copy_.reset();
    }

private:
    const std::filesystem::path* const output_path_;
    const detail::ArchiveInput& input_;
    const detail::CopyLayout& layout_;
    const detail::CopyProgress& copied_;
    std::optional<detail::ReplacingCopy> copy_;
    std::exception_ptr failure_;
    std::jthread copier_;  // declared last: joined before the copy goes
};

// The scan's findings: the entries for the directory, those running into a
// gap, and the headers left out.
struct Scanned {
    detail::InputScan scan;
    std::vector<std::size_t> into_breaks;  // with salvage: their places among the entries
    std::vector<detail::LeftOutHeader> left_out;
    std::size_t from_descriptors = 0;
    // What the old directory and the neighbours of damaged headers told.
    detail::OldDirectoryFindings witnessed;
};

Scanned scan(const detail::ArchiveInput& input, const detail::ByteSource& source,
             const RepairOptions& options, EarlyCopy& early_copy) {
    Scanned found;
    // Salvage takes in streamed entries whose descriptor is missing (what is
    // there of their data is all there will be), and rewrites an entry
    // running into a missing part from what lies before it, as it does a
    // cut-off one; without salvage such an entry is left out.
    const detail::ScanSettings settings{options.recover_descriptor_entries, options.salvage_damaged,
                                        options.salvage_damaged};
    found.scan = detail::scan_stretches(
        source, input.breaks(), settings, [&early_copy] { early_copy.start(); }, &found.left_out);
    if (options.salvage_damaged) {
        found.into_breaks = detail::take_in_breaks(found.scan);
    } else {
        detail::add_left_out(found.scan.into_breaks, detail::LeftOutHeader::Why::into_missing_part,
                             found.left_out);
    }
    // The old directory, where its records survive, stands in for damaged
    // headers; in a set, its records' disks and offsets name places in
    // the parts.
    found.witnessed = detail::consult_old_directory(
        input, found.scan.scan, found.left_out,
        {options.check_data || options.salvage_damaged, options.salvage_damaged},
        input.part_places());
    const std::vector<detail::Entry>& entries = found.scan.scan.entries;
    found.from_descriptors = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(),
                      [](const detail::Entry& entry) { return entry.from_descriptor; }));
    return found;
}

detail::ScanFindings findings_of(const Scanned& found, const RepairOptions& options) {
    return {found.scan.scan.entries.size(), found.from_descriptors, found.scan.scan.skipped,
            options.recover_descriptor_entries};
}

// The set's parts and what became of them, after the summary note.
void record_parts(const detail::ArchiveInput& input, const detail::InputScan& scanned,
                  bool salvaged, RepairResult& result) {
    if (!input.set()) {
        return;
    }
    result.parts = input.set()->parts;
    result.missing_parts = input.set()->missing_parts;
    for (const detail::ArchiveInput::CutPart& part : input.cut_parts()) {
        result.cut_parts.push_back(part.name);
    }
    for (detail::Note& note : detail::part_notes(parts_of(input))) {
        add_note(result, std::move(note));
    }
    const std::vector<detail::Entry>& into = scanned.into_breaks;
    result.entries_into_gaps = into.size();
    if (!into.empty()) {
        add_note(result, detail::into_gaps_note(
                             into.size(),
                             [&](std::size_t k) {
                                 return detail::display_name(into[k].name(), into[k].flags);
                             },
                             salvaged));
    }
}

// The result of a scan that found no entry for the directory.
RepairResult nothing_found(const detail::ArchiveInput& input, const Scanned& found,
                           const detail::ByteSource& source, const RepairOptions& options) {
    const detail::LocalScan& local = found.scan.scan;
    using detail::NothingFound;
    const NothingFound why = local.skipped > 0                 ? (options.recover_descriptor_entries
                                                                      ? NothingFound::only_cut_off_descriptors
                                                                      : NothingFound::only_descriptors)
                             : !found.scan.into_breaks.empty() ? NothingFound::only_into_gaps
                             : local.signature_found           ? NothingFound::no_complete_header
                                                               : NothingFound::no_signature;
    RepairResult result{false, std::nullopt};
    result.entries_skipped = local.skipped;
    result.nothing_found = why;
    add_note(result, detail::nothing_found_note(why));
    if (!local.signature_found) {
        detail::Window window(source);
        result.file_kind = detail::file_kind(window);
        if (result.file_kind != FileKind::unknown) {
            add_note(result, detail::file_kind_note(result.file_kind, input.size()));
        }
    }
    record_parts(input, found.scan, false, result);
    if (!options.omit_entry_reports) {
        result.entries = detail::entry_reports({}, {}, {}, found.left_out);
    }
    result.verdict = verdict_of(result);
    return result;
}

// The entries the old directory and the neighbours of damaged headers
// stood in for, and those whose sizes had wrapped, after the summary note.
void record_witnesses(const Scanned& found, RepairResult& result) {
    const std::vector<detail::Entry>& entries = found.scan.scan.entries;
    const auto names_of = [&](const std::vector<std::uint64_t>& offsets) {
        std::vector<std::string> names;
        if (offsets.empty()) {
            return names;
        }
        for (const detail::Entry& entry : entries) {
            if (std::binary_search(offsets.begin(), offsets.end(), entry.offset)) {
                names.push_back(detail::display_name(entry.name(), entry.flags));
            }
        }
        return names;
    };
    const detail::OldDirectoryFindings& witnessed = found.witnessed;
    result.from_old_directory = names_of(witnessed.taken);
    result.from_neighbours = names_of(witnessed.from_neighbours);
    result.wrapped_sizes = names_of(witnessed.wrapped);
    using MakeNote = detail::Note (*)(std::size_t, const detail::ListItem&);
    for (const auto& [names, make] : {std::pair<const std::vector<std::string>&, MakeNote>{
                                          result.wrapped_sizes, detail::wrapped_sizes_note},
                                      {result.from_old_directory, detail::from_old_directory_note},
                                      {result.from_neighbours, detail::from_neighbours_note}}) {
        if (!names.empty()) {
            add_note(result,
                     make(names.size(), [&listed = names](std::size_t k) { return listed[k]; }));
        }
    }
}

// The places of the entries witnessed or widened, which are written again
// behind the input unless salvage writes them itself.
std::vector<std::size_t> places_to_move(const std::vector<detail::Entry>& entries,
                                        const detail::OldDirectoryFindings& witnessed,
                                        const std::vector<detail::SalvagePlan>& plans) {
    std::vector<std::uint64_t> offsets = witnessed.taken;
    for (const std::vector<std::uint64_t>* more :
         {&witnessed.from_neighbours, &witnessed.wrapped}) {
        offsets.insert(offsets.end(), more->begin(), more->end());
    }
    std::sort(offsets.begin(), offsets.end());
    std::vector<std::size_t> moved;
    for (std::size_t k = 0; k < entries.size() && !offsets.empty(); ++k) {
        if (std::binary_search(offsets.begin(), offsets.end(), entries[k].offset) &&
            (plans.empty() || !plans[k].rewritten)) {
            moved.push_back(k);
        }
    }
    return moved;
}

// The result of a scan that found entries, before the check.
RepairResult rebuilt(const detail::ArchiveInput& input, const Scanned& found,
                     const std::filesystem::path* output_path, const RepairOptions& options) {
    RepairResult result{true, std::nullopt};
    if (output_path) {
        result.output_path = *output_path;
    }
    result.entries_found = found.scan.scan.entries.size();
    result.entries_skipped = found.scan.scan.skipped;
    result.entries_from_descriptors = found.from_descriptors;
    for (detail::Note& note : detail::rebuilt_notes(findings_of(found, options))) {
        add_note(result, std::move(note));
    }
    record_witnesses(found, result);
    record_parts(input, found.scan, options.salvage_damaged, result);
    return result;
}

// Fills the check's counts and names into result, and its notes; returns the
// log line.
std::string record_check(const std::vector<detail::Entry>& entries,
                         const std::vector<detail::DataState>& states, RepairResult& result) {
    std::vector<std::size_t> damaged;
    std::vector<std::size_t> unchecked;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        switch (states[k]) {
            case detail::DataState::intact:
                ++result.entries_intact;
                break;
            case detail::DataState::unchecked:
                ++result.entries_unchecked;
                unchecked.push_back(k);
                break;
            default:
                result.damaged_names.push_back(
                    detail::display_name(entries[k].name(), entries[k].flags));
                damaged.push_back(k);
        }
    }
    if (!damaged.empty()) {
        add_note(result, detail::damaged_note(damaged.size(), [&](std::size_t k) {
                     return detail::damaged_item(
                         result.damaged_names[k],
                         detail::damage_reason(entries[damaged[k]], states[damaged[k]]));
                 }));
    }
    if (!unchecked.empty()) {
        add_note(result, detail::unchecked_note(unchecked.size(), [&](std::size_t k) {
                     const detail::Entry& entry = entries[unchecked[k]];
                     return detail::unchecked_item(detail::display_name(entry.name(), entry.flags),
                                                   entry);
                 }));
    }
    return detail::checked_line(entries.size(), result.entries_intact, damaged.size(),
                                result.entries_unchecked);
}

// What the check and salvage found: a state and a plan per entry, each
// empty where that did not run.
struct Checked {
    std::vector<detail::DataState> states;
    std::vector<detail::SalvagePlan> plans;
};

// The check's states, an empty list where it does not run. It runs before
// anything is told, as what it finds may still make the file one to convert
// back first, or give wrapped sizes their true values.
// data_crcs, if given, receives the CRC-32s of stored data the check read
// whole (check_entries), for salvage; left empty where sizes were widened.
// ahead, if given, is handed each damaged entry to plan as soon as its check
// fails, but those planned apart (into a gap of a set) and those whose size
// may yet be widened.
std::vector<detail::DataState> check(const detail::ArchiveInput& input,
                                     const detail::ByteSource& source, Scanned& found,
                                     const RepairOptions& options,
                                     std::vector<std::optional<std::uint32_t>>* data_crcs,
                                     detail::SalvagesAhead* ahead) {
    if (!options.check_data && !options.salvage_damaged) {
        return {};
    }
    std::vector<detail::Entry>& entries = found.scan.scan.entries;
    std::vector<std::optional<detail::DecodedBefore>> decoded;
    std::vector<bool> apart(entries.size(), false);
    for (const std::size_t k : found.into_breaks) {
        apart[k] = true;
    }
    const auto hand_over = [&](std::size_t k, detail::DataState state) {
        if (state != detail::DataState::intact && state != detail::DataState::unchecked &&
            !apart[k] &&
            !detail::may_widen_uncompressed(entries[k], state, decoded[k], input.size())) {
            ahead->plan(k, state, data_crcs != nullptr ? (*data_crcs)[k] : std::nullopt);
        }
    };
    std::vector<detail::DataState> states = detail::check_entries(
        source, entries, 0, data_crcs, &decoded,
        ahead != nullptr ? std::function<void(std::size_t, detail::DataState)>(hand_over)
                         : std::function<void(std::size_t, detail::DataState)>());
    const std::vector<std::uint64_t> widened =
        detail::widen_wrapped_uncompressed(input, entries, states, &decoded);
    if (!widened.empty()) {
        if (data_crcs != nullptr) {
            data_crcs->clear();  // read over the sizes as they were
        }
        std::vector<std::uint64_t>& wrapped = found.witnessed.wrapped;
        wrapped.insert(wrapped.end(), widened.begin(), widened.end());
        std::sort(wrapped.begin(), wrapped.end());
    }
    return states;
}

// Whether the check found data that fails it, as a transfer's changes make
// it fail.
bool data_fails(const std::vector<detail::DataState>& states) {
    return std::any_of(states.begin(), states.end(), [](detail::DataState state) {
        return state == detail::DataState::crc_mismatch ||
               state == detail::DataState::size_mismatch || state == detail::DataState::bad_deflate;
    });
}

Checked check_and_salvage(const detail::ArchiveInput& input, const Scanned& found,
                          std::vector<detail::DataState> states,
                          const std::vector<std::optional<std::uint32_t>>& data_crcs,
                          const RepairOptions& options, const std::filesystem::path* output_path,
                          detail::SalvagesAhead* ahead, const LogCallback& log,
                          RepairResult& result) {
    Checked checked;
    if (!options.check_data && !options.salvage_damaged) {
        return checked;
    }
    const std::vector<detail::Entry>& entries = found.scan.scan.entries;
    checked.states = std::move(states);
    const std::string line = record_check(entries, checked.states, result);
    if (log) {
        log(line);
    }
    if (options.salvage_damaged) {
        checked.plans = detail::plan_salvages_in_parts(
            input, input.breaks(), entries, checked.states, found.into_breaks,
            {data_crcs.empty() ? nullptr : &data_crcs, output_path}, ahead);
        const std::string salvaged = detail::record_salvage(entries, checked.plans, result);
        if (log && !salvaged.empty()) {
            log(salvaged);
        }
    }
    return checked;
}

// The records appended after the input's bytes and the salvaged entries.
struct Encoded {
    std::vector<detail::Entry> rewritten;  // as listed, where salvage rewrote or moved any
    bool salvaged = false;                 // salvage rewrote some
    std::vector<std::size_t> moved;        // the places of the entries written again as they are
    std::vector<detail::Entry> placed;     // as in the copy, where the layout moved any
    std::uint64_t directory_offset = 0;    // in the copy
    std::string comment;                   // the surviving end record's, for the new one
    detail::RecordText text;               // the extra fields of rewritten and moved entries
};

// The entries the directory lists: as salvage or the moves left them, or as
// the copy holds them.
const std::vector<detail::Entry>& listed_of(const Encoded& encoded,
                                            const std::vector<detail::Entry>& entries) {
    if (!encoded.rewritten.empty()) {
        return encoded.rewritten;
    }
    return encoded.placed.empty() ? entries : encoded.placed;
}

// Encoded before the output is touched, so a value that does not fit leaves
// the disk as it was. Salvaged entries are written after the input's bytes,
// and the directory after them; the layout says where those bytes are.
Encoded encode(const std::filesystem::path& input_path, std::uint64_t size, const Scanned& found,
               const Checked& checked, const RepairResult& result,
               const detail::CopyLayout& layout) {
    const std::vector<detail::Entry>& entries = found.scan.scan.entries;
    Encoded encoded;
    const std::uint64_t copied = size + layout.inserted();
    std::uint64_t directory_offset = copied;
    if (layout.inserted() > 0) {
        encoded.placed = layout.placed(entries);
    }
    const std::vector<detail::Entry>& in_copy = encoded.placed.empty() ? entries : encoded.placed;
    if (result.entries_salvaged > 0) {
        encoded.rewritten = detail::rewritten_entries(in_copy, checked.plans, copied,
                                                      directory_offset, encoded.text);
        encoded.salvaged = true;
    }
    // Entries the old directory or their neighbours stood in for follow,
    // with headers of their own.
    encoded.moved = places_to_move(entries, found.witnessed, checked.plans);
    if (!encoded.moved.empty()) {
        if (encoded.rewritten.empty()) {
            encoded.rewritten = in_copy;
        }
        detail::relocate_entries(encoded.rewritten, encoded.moved, directory_offset,
                                 directory_offset, encoded.text);
    }
    const std::vector<detail::Entry>& listed = listed_of(encoded, entries);
    try {
        detail::check_central_directory(listed);
    } catch (const ZipRepairError& error) {
        throw ZipRepairError("cannot repair \"" + utf8(input_path) + "\": " + error.what());
    }
    encoded.directory_offset = directory_offset;
    encoded.comment = found.witnessed.comment.value_or("");
    return encoded;
}

// A copy of the input's bytes at output_path into copy, started now where
// the early copy was not. Throws ZipRepairError.
void copy_now(const std::filesystem::path& output_path, const detail::ArchiveInput& input,
              const detail::CopyLayout& layout, const detail::CopyProgress& copied,
              std::optional<detail::ReplacingCopy>& copy) {
    const std::filesystem::path folder = folder_of(output_path);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw ZipRepairError("cannot create the folder \"" + utf8(folder) +
                             "\": " + error.message());
    }
    // Caught before the copy is written rather than when the rename fails.
    if (std::filesystem::is_directory(output_path, error)) {
        throw ZipRepairError("cannot write \"" + utf8(output_path) +
                             "\": " + std::make_error_code(std::errc::is_a_directory).message());
    }
    copy.emplace(output_path, layout.spans(input));
    copy->copy_head(copied);
}

// Completes the copy: the salvaged entries, then the records.
void write_tail(detail::ReplacingCopy& copy, const std::filesystem::path& input_path,
                const detail::ArchiveInput& input, const std::vector<detail::Entry>& entries,
                const Checked& checked, const Encoded& encoded) {
    if (encoded.salvaged) {
        const auto input_span = [&](std::uint64_t offset, std::uint64_t length) {
            for (detail::FileSpan span : input.spans(offset)) {
                if (length == 0) {
                    break;
                }
                span.length = std::min(span.length, length);
                if (!span.file) {
                    span.bytes.resize(static_cast<std::size_t>(span.length));
                }
                copy.append_span(span);
                length -= span.length;
            }
        };
        detail::write_rewritten(
            input, entries, encoded.rewritten, checked.plans,
            {[&copy](std::string_view bytes) { copy.append(bytes); }, input_span,
             [&copy](const detail::ScratchFile& scratch, std::uint64_t length) {
                 copy.append_scratch(scratch, length);
             }},
            utf8(input_path));
    }
    if (!encoded.moved.empty()) {
        detail::write_relocated(
            entries, encoded.rewritten, encoded.moved,
            [&copy](std::string_view bytes) { copy.append(bytes); },
            [&](std::uint64_t offset, std::uint64_t length) {
                // In a set, the data may run from one part into the next.
                for (detail::FileSpan& span : input.spans(offset, length)) {
                    copy.append_span(std::move(span));
                }
            });
    }
    const std::vector<detail::Entry>& listed = listed_of(encoded, entries);
    const std::uint64_t directory_size = detail::write_central_directory(
        listed, [&copy](std::string_view bytes) { copy.append(bytes); });
    // The end records follow the directory, whose length its writing told.
    copy.commit({detail::_build_end_record(listed.size(), directory_size, encoded.directory_offset,
                                           encoded.comment)});
}

// What a text-mode transfer may have done to a file that fails as it is.
enum class Transfer {
    none,
    lf_made_cr_lf,  // every LF follows a CR
    cr_lf_made_lf,  // LFs, next to none after a CR
};

Transfer transfer_of(const detail::ByteSource& source) {
    if (detail::every_lf_after_cr(source)) {
        return Transfer::lf_made_cr_lf;
    }
    return detail::lf_seldom_after_cr(source) ? Transfer::cr_lf_made_lf : Transfer::none;
}

// What repair_zip and inspect_zip share: everything but the writing, which
// happens only with an output path. transfer_suspect, if given, is set
// instead of repairing where the file fails as it is (no chain of local
// headers, a data descriptor searched for and not found, or data the check
// finds failing) and every LF in it follows a CR, or next to none does: it
// may have been through a text-mode transfer.
RepairResult run_once(const std::filesystem::path& input_path,
                      const std::filesystem::path* output_path, const LogCallback& log,
                      const RepairOptions& options, const ArchiveProgressCallback& archive_progress,
                      const std::optional<ArchiveSet>* known_set, Transfer* transfer_suspect) {
    const detail::ArchiveInput input(input_path, known_set);
    if (log && input.set()) {
        for (const detail::Note& note : detail::part_notes(parts_of(input))) {
            log(note.text);
        }
    }
    Tracking tracking(input, archive_progress, output_path != nullptr,
                      options.check_data || options.salvage_damaged);
    detail::CopyLayout layout =
        output_path ? detail::CopyLayout::for_input(input) : detail::CopyLayout();
    EarlyCopy early_copy(output_path, input, layout, tracking.copied());

    Scanned found = scan(input, tracking.scan_source(), options, early_copy);
    tracking.scan_done();
    const std::vector<detail::Entry>& entries = found.scan.scan.entries;
    bool may_be_transferred = transfer_suspect && !input.set() && found.scan.scan.signature_found;
    // A descriptor searched for and not found, whether its entry was left
    // out or taken in without it.
    const bool descriptor_missing =
        std::any_of(found.left_out.begin(), found.left_out.end(),
                    [](const detail::LeftOutHeader& header) {
                        return header.why == detail::LeftOutHeader::Why::descriptor_missing;
                    }) ||
        std::any_of(entries.begin(), entries.end(),
                    [](const detail::Entry& entry) { return entry.descriptor_missing; });
    if (may_be_transferred &&
        (descriptor_missing || detail::chain_broken(found.scan.scan, input.size()))) {
        may_be_transferred = false;  // asked here once, before the check's time is spent
        if ((*transfer_suspect = transfer_of(input)) != Transfer::none) {
            early_copy.abandon();
            return RepairResult{false, std::nullopt};
        }
    }
    if (!layout.holds(entries)) {
        early_copy.abandon();
        layout = detail::CopyLayout();
    }
    if (entries.empty()) {
        // A verdict on bytes another program changed meanwhile would be wrong.
        input.ensure_unchanged();
        RepairResult result = nothing_found(input, found, tracking.scan_source(), options);
        tracking.finish();
        return result;
    }
    std::vector<std::optional<std::uint32_t>> data_crcs;
    // Damaged entries are salvaged while the rest are still checked.
    std::optional<detail::SalvagesAhead> ahead;
    if (options.salvage_damaged) {
        ahead.emplace(input, entries, output_path);
    }
    std::vector<detail::DataState> states =
        check(input, tracking.check_source(), found, options,
              options.salvage_damaged ? &data_crcs : nullptr, ahead ? &*ahead : nullptr);
    if (may_be_transferred && data_fails(states) &&
        (*transfer_suspect = transfer_of(input)) != Transfer::none) {
        early_copy.abandon();
        return RepairResult{false, std::nullopt};
    }
    if (log) {
        log(detail::found_line(findings_of(found, options)));
    }
    RepairResult result = rebuilt(input, found, output_path, options);
    const Checked checked = check_and_salvage(input, found, std::move(states), data_crcs, options,
                                              output_path, ahead ? &*ahead : nullptr, log, result);

    // With many entries their reports are made on a thread of their own
    // while the directory is encoded from the same lists, which both only
    // read: each costs about as much as the other.
    const auto make_reports = [&] {
        return detail::entry_reports(entries, checked.states, checked.plans, found.left_out);
    };
    std::future<std::vector<EntryReport>> reports;
    if (options.omit_entry_reports) {
        // none asked for
    } else if (entries.size() >= REPORTS_ON_A_THREAD_FROM) {
        reports = std::async(std::launch::async, make_reports);
    } else {
        result.entries = make_reports();
    }
    const Encoded encoded = encode(input_path, input.size(), found, checked, result, layout);
    if (reports.valid()) {
        result.entries = reports.get();
    }
    result.verdict = verdict_of(result);

    if (output_path) {
        detail::ReplacingCopy* copy = early_copy.finished();
        std::optional<detail::ReplacingCopy> late_copy;
        if (!copy) {
            copy_now(*output_path, input, layout, tracking.copied(), late_copy);
            copy = &*late_copy;
        }
        write_tail(*copy, input_path, input, entries, checked, encoded);
    }
    tracking.finish();
    return result;
}

// run_once, and where the file may have been through a text-mode transfer,
// run_once again over the file converted back when that forms an archive
// whose data agrees, or given back the CRs the transfer took where the
// entries' CRC-32s confirm any.
RepairResult run(const std::filesystem::path& input_path, const std::filesystem::path* output_path,
                 const LogCallback& log, const RepairOptions& options,
                 const ArchiveProgressCallback& archive_progress,
                 const std::optional<ArchiveSet>* known_set = nullptr) {
    Transfer suspect = Transfer::none;
    RepairResult result =
        run_once(input_path, output_path, log, options, archive_progress, known_set, &suspect);
    if (suspect == Transfer::none) {
        return result;
    }
    const detail::TemporaryFile converted;
    const auto as_it_is = [&] {
        return run_once(input_path, output_path, log, options, archive_progress, known_set,
                        nullptr);
    };
    if (suspect == Transfer::cr_lf_made_lf) {
        const detail::CrsPutBack put_back =
            detail::write_with_crs_put_back(detail::InputFile(input_path), converted.path());
        if (put_back.names.empty()) {
            return as_it_is();
        }
        if (log) {
            log(detail::crs_put_back_line());
        }
        result = run_once(converted.path(), output_path, log, options, archive_progress, nullptr,
                          nullptr);
        result.crs_put_back = put_back.names;
        add_note(result,
                 detail::crs_put_back_note(put_back.retried, put_back.names.size(),
                                           [&](std::size_t k) { return put_back.names[k]; }));
        return result;
    }
    detail::write_without_cr_before_lf(detail::InputFile(input_path), converted.path());
    if (!detail::archive_agrees(converted.path())) {
        return as_it_is();
    }
    if (log) {
        log(detail::transfer_undone_line());
    }
    result =
        run_once(converted.path(), output_path, log, options, archive_progress, nullptr, nullptr);
    result.transfer_undone = true;
    add_note(result, detail::transfer_undone_note());
    return result;
}

}  // namespace

RepairResult repair_zip(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, const LogCallback& log,
                        const RepairOptions& options,
                        const ArchiveProgressCallback& archive_progress) {
    return run(input_path, &output_path, log, options, archive_progress);
}

RepairResult detail::repair_in_set(const std::filesystem::path& input_path,
                                   const std::optional<ArchiveSet>& set,
                                   const std::filesystem::path& output_path, const LogCallback& log,
                                   const RepairOptions& options,
                                   const ArchiveProgressCallback& archive_progress) {
    return run(input_path, &output_path, log, options, archive_progress, &set);
}

RepairResult inspect_zip(const std::filesystem::path& input_path, const LogCallback& log,
                         const RepairOptions& options,
                         const ArchiveProgressCallback& archive_progress) {
    return run(input_path, nullptr, log, options, archive_progress);
}

}  // namespace zip_repair

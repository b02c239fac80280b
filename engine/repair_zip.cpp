#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <system_error>

#include "archive_input.h"
#include "archive_progress.h"
#include "archive_window.h"
#include "data_check.h"
#include "display_name.h"
#include "entry_reports.h"
#include "file_io.h"
#include "file_kind.h"
#include "method_decoders.h"
#include "old_directory.h"
#include "relocated_entries.h"
#include "transfer_damage.h"
#include "salvage_rewrite.h"
#include "wording.h"
#include "zip_records.h"
#include "zip_scan.h"
#include "zip_repair.h"

namespace zip_repair {

namespace {

using detail::group_thousands;
using detail::utf8;

const char* const NO_SIGNATURE_NOTE =
    "No local file headers (\"PK\\x03\\x04\") found anywhere in this file -- it may not be a ZIP "
    "file at all, or the actual file content, not just the index to it, is missing or "
    "unrecognizable.";
const char* const ONLY_DATA_DESCRIPTORS_NOTE =
    "Found local file header(s), but none with a usable recorded size -- they all use a trailing "
    "\"data descriptor\" instead (common for streamed/piped ZIP writers), which this technique "
    "can't safely recover a size for.";
// With descriptor recovery on, a header is left out only when the file ends
// before its descriptor.
const char* const ONLY_CUT_OFF_DESCRIPTORS_NOTE =
    "Found local file header(s), but none that can be recovered -- they all use a trailing "
    "\"data descriptor\", and the file ends before any of their descriptors, so their data is "
    "cut off.";
// The signature occurs, but only too close to the end of the file or in
// headers whose name or extra field runs past it.
const char* const NO_COMPLETE_HEADER_NOTE =
    "Found the local file header signature (\"PK\\x03\\x04\"), but no complete local file header "
    "-- the file ends inside every header found, so there is nothing whose size and name can be "
    "read.";
// A set whose every entry found runs into a missing or cut-off part.
const char* const ONLY_INTO_MISSING_PARTS_NOTE =
    "Found local file header(s), but the data of every one runs into a missing or cut-off part "
    "of the set, so none can be recovered.";
// From this many entries on, a thread of their own for the reports is worth
// its start.
constexpr std::size_t REPORTS_ON_A_THREAD_FROM = 4096;

void add_note(RepairResult& result, NoteKind kind, std::string text) {
    result.notes.push_back(std::move(text));
    result.note_kinds.push_back(kind);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The notes on the set's parts (joined; missing; cut short); none for one
// file.
std::vector<std::pair<NoteKind, std::string>> part_notes(const detail::ArchiveInput& input) {
    std::vector<std::pair<NoteKind, std::string>> notes;
    if (!input.set()) {
        return notes;
    }
    const ArchiveSet& set = *input.set();
    if (set.missing_parts.empty()) {
        notes.emplace_back(NoteKind::parts_joined,
                           "Joined " + group_thousands(set.parts.size()) + " parts into one archive.");
    } else {
        notes.emplace_back(NoteKind::parts_missing,
                           "Missing " + group_thousands(set.missing_parts.size()) +
                               " part(s) of the set: " + joined(set.missing_parts) +
                               "; what they held cannot be recovered.");
    }
    for (const detail::ArchiveInput::CutPart& part : input.cut_parts()) {
        notes.emplace_back(NoteKind::part_cut,
                           "Part " + part.name + " is shorter than the others (" +
                               group_thousands(part.size) + " of " +
                               group_thousands(part.full_size) +
                               " bytes); the rest of it is missing.");
    }
    return notes;
}

// The set's parts and what became of them, after the summary note.
void record_parts(const detail::ArchiveInput& input, const detail::InputScan& scan,
                  bool salvaged, RepairResult& result) {
    if (!input.set()) {
        return;
    }
    result.parts = input.set()->parts;
    result.missing_parts = input.set()->missing_parts;
    for (const detail::ArchiveInput::CutPart& part : input.cut_parts()) {
        result.cut_parts.push_back(part.name);
    }
    for (auto& [kind, note] : part_notes(input)) {
        add_note(result, kind, std::move(note));
    }
    result.entries_into_gaps = scan.into_breaks.size();
    if (!scan.into_breaks.empty()) {
        const std::vector<detail::Entry>& entries = scan.into_breaks;
        add_note(result, NoteKind::into_gaps,
                 (salvaged ? "Rewrote " : "Left out ") + group_thousands(entries.size()) +
                     " file(s) whose data runs into a missing or cut-off part" +
                     (salvaged ? " from what could be read: " : ": ") +
                     listed_names(entries.size(),
                                  [&](std::size_t k) {
                                      return detail::display_name(entries[k].name,
                                                                  entries[k].flags);
                                  }) +
                     ".");
    }
}

// The entries the old directory stood in for, after the summary note.
void record_old_directory(const std::vector<detail::Entry>& entries,
                          const detail::OldDirectoryFindings& findings, RepairResult& result) {
    const auto names_of = [&](const std::vector<std::uint64_t>& offsets) {
        std::vector<std::string> names;
        for (const detail::Entry& entry : entries) {
            if (std::binary_search(offsets.begin(), offsets.end(), entry.offset)) {
                names.push_back(detail::display_name(entry.name, entry.flags));
            }
        }
        return names;
    };
    result.from_old_directory = names_of(findings.taken);
    result.from_neighbours = names_of(findings.from_neighbours);
    result.wrapped_sizes = names_of(findings.wrapped);
    const auto listed = [](const std::vector<std::string>& names) {
        return listed_names(names.size(), [&](std::size_t k) { return names[k]; });
    };
    if (!result.from_old_directory.empty()) {
        add_note(result, NoteKind::from_old_directory,
                 "Took " + group_thousands(result.from_old_directory.size()) +
                     " file(s) from the old central directory, where their own headers are "
                     "damaged or their sizes cannot be right: " +
                     listed(result.from_old_directory) + ".");
    }
    if (!result.wrapped_sizes.empty()) {
        add_note(result, NoteKind::wrapped_sizes,
                 "Gave " + group_thousands(result.wrapped_sizes.size()) +
                     " file(s) over 4 GiB the sizes their writer had wrapped at 4 GiB, written "
                     "again after the input with ZIP64 sizes: " +
                     listed(result.wrapped_sizes) + ".");
    }
    if (!result.from_neighbours.empty()) {
        add_note(result, NoteKind::from_neighbours,
                 "Recovered " + group_thousands(result.from_neighbours.size()) +
                     " file(s) whose headers are damaged or whose sizes ran over the next "
                     "header, from the data and the headers around them: " +
                     listed(result.from_neighbours) + ".");
    }
}

// The places of the entries taken from the old directory that salvage does
// not write again itself.
std::vector<std::size_t> places_to_move(const std::vector<detail::Entry>& entries,
                                        const std::vector<std::uint64_t>& taken,
                                        const std::vector<detail::SalvagePlan>& plans) {
    std::vector<std::size_t> moved;
    for (std::size_t k = 0; k < entries.size() && !taken.empty(); ++k) {
        if (std::binary_search(taken.begin(), taken.end(), entries[k].offset) &&
            (plans.empty() || !plans[k].rewritten)) {
            moved.push_back(k);
        }
    }
    return moved;
}

RepairResult not_repaired(std::size_t skipped, std::string note) {
    RepairResult result{false, std::nullopt};
    result.entries_skipped = skipped;
    add_note(result, NoteKind::summary, std::move(note));
    return result;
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

std::string found_line(const detail::LocalScan& scan, std::size_t from_descriptors,
                       const RepairOptions& options) {
    std::string line = "Found " + group_thousands(scan.entries.size()) + " recoverable file(s)";
    if (!options.recover_descriptor_entries) {
        if (scan.skipped > 0) {
            line += ", skipped " + group_thousands(scan.skipped) +
                    " using a data descriptor this technique can't handle";
        }
        return line + ".";
    }
    if (from_descriptors > 0) {
        line += ", " + group_thousands(from_descriptors) + " of them through a data descriptor";
    }
    if (scan.skipped > 0) {
        line += ", left out " + group_thousands(scan.skipped) +
                " whose data descriptor is missing (the file ends first)";
    }
    return line + ".";
}

// Why an entry could not be checked, after its name: "encrypted", or its
// method by number and name.
std::string unchecked_why(const detail::Entry& entry) {
    if ((entry.flags & detail::ENCRYPTED_FLAG) != 0) {
        return "encrypted";
    }
    const std::string name = detail::method_name(entry.method);
    return "method " + std::to_string(entry.method) + (name.empty() ? "" : " (" + name + ")");
}

// Fills the check's counts and names into result, and its notes; returns the
// log line.
std::string record_check(const std::vector<detail::Entry>& entries,
                         const std::vector<detail::DataState>& states, RepairResult& result) {
    std::vector<std::size_t> damaged_places;
    std::vector<std::size_t> unchecked_places;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        switch (states[k]) {
            case detail::DataState::intact:
                ++result.entries_intact;
                break;
            case detail::DataState::unchecked:
                ++result.entries_unchecked;
                unchecked_places.push_back(k);
                break;
            default:
                result.damaged_names.push_back(
                    detail::display_name(entries[k].name, entries[k].flags));
                damaged_places.push_back(k);
        }
    }
    const std::size_t damaged = result.damaged_names.size();
    if (damaged > 0) {
        add_note(result, NoteKind::damaged,
                 "Damaged data in " + group_thousands(damaged) + " file(s): " +
                     listed_names(damaged,
                                  [&](std::size_t k) {
                                      const std::size_t at = damaged_places[k];
                                      return result.damaged_names[k] + " (" +
                                             detail::damage_reason(entries[at], states[at]) + ")";
                                  }) +
                     ".");
    }
    if (result.entries_unchecked > 0) {
        add_note(result, NoteKind::unchecked,
                 group_thousands(result.entries_unchecked) + " file(s) could not be checked: " +
                     listed_names(result.entries_unchecked,
                                  [&](std::size_t k) {
                                      const detail::Entry& entry = entries[unchecked_places[k]];
                                      return detail::display_name(entry.name, entry.flags) +
                                             ", " + unchecked_why(entry);
                                  }) +
                     ".");
    }
    return "Checked " + group_thousands(entries.size()) +
           " file(s): " + group_thousands(result.entries_intact) + " intact, " +
           group_thousands(damaged) + " damaged, " + group_thousands(result.entries_unchecked) +
           " not checked.";
}

// What repair_zip and inspect_zip share: everything but the writing, which
// happens only with an output path.
// transfer_suspect, if given, is set instead of repairing where the file
// fails as it is (no chain of local headers) and every LF in it follows a
// CR: it may have been through a text-mode transfer.
RepairResult run_once(const std::filesystem::path& input_path,
                      const std::filesystem::path* output_path, const LogCallback& log,
                      const RepairOptions& options,
                      const ArchiveProgressCallback& archive_progress,
                      const std::optional<ArchiveSet>* known_set, bool* transfer_suspect) {
    const detail::ArchiveInput input(input_path, known_set);
    if (log) {
        for (const auto& note : part_notes(input)) {
            log(note.second);
        }
    }
    const std::uint64_t size = input.size();
    // Salvage checks every entry first.
    const bool checking = options.check_data || options.salvage_damaged;
    detail::ArchiveProgress progress(archive_progress, size, output_path ? size : 0,
                                     checking ? size : 0);
    using Share = detail::ArchiveProgress::Share;
    using Count = detail::ProgressSource::Count;
    // Without a callback the sources are the input itself: nothing counts.
    const detail::ProgressSource scanned(input, progress, Share::scan, Count::furthest_byte);
    const detail::ProgressSource checked(input, progress, Share::check, Count::bytes_read);
    const detail::ByteSource& plain = input;
    const detail::ByteSource& scan_source = progress.active() ? scanned : plain;
    const detail::ByteSource& check_source = progress.active() ? checked : plain;
    detail::CopyProgress copied;
    if (progress.active()) {
        copied = [&progress](std::uint64_t bytes) { progress.reach(Share::copy, bytes); };
    }
    std::filesystem::path folder;
    if (output_path) {
        folder = output_path->parent_path();
        if (folder.empty()) {
            folder = ".";
        }
    }

    // Once the scan has found an entry there will be a copy, so the input's
    // bytes are copied meanwhile, on a thread of their own: a scan that reads
    // the whole file then costs little more than the copy alone. Only into
    // a folder that exists, as nothing but the temporary file may be made
    // before the records are encoded; the copy is removed on any failure.
    std::optional<detail::ReplacingCopy> early_copy;
    std::exception_ptr copy_failure;
    std::jthread copier;  // joined before early_copy goes
    const auto start_copy = [&] {
        std::error_code error;
        if (!output_path || !std::filesystem::is_directory(folder, error) ||
            std::filesystem::is_directory(*output_path, error)) {
            return;
        }
        try {
            early_copy.emplace(*output_path, input.spans());
        } catch (const ZipRepairError&) {
            return;  // raised again, in its turn, where the copy is written below
        }
        copier = std::jthread([&] {
            try {
                early_copy->copy_head(copied);
            } catch (...) {
                copy_failure = std::current_exception();
            }
        });
    };

    // Salvage takes in streamed entries whose descriptor is missing: what
    // is there of their data is all there will be.
    std::vector<detail::LeftOutHeader> left_out;
    detail::InputScan input_scan =
        detail::scan_input(input, options.recover_descriptor_entries, start_copy,
                           options.salvage_damaged, &left_out, &scan_source,
                           options.salvage_damaged);
    progress.reach(Share::scan, size);
    // Salvage rewrites an entry running into a missing part from what lies
    // before it, as it does a cut-off one; without salvage it is left out.
    const std::vector<std::size_t> into_breaks =
        options.salvage_damaged ? detail::take_in_breaks(input_scan) : std::vector<std::size_t>{};
    if (!options.salvage_damaged) {
        detail::add_left_out(input_scan.into_breaks, detail::LeftOutHeader::Why::into_missing_part,
                             left_out);
    }
    // The old directory, where its records survive, stands in for damaged
    // headers; a set's records count offsets per part, so not there.
    const detail::OldDirectoryFindings old_directory =
        input.set() ? detail::OldDirectoryFindings{}
                    : detail::consult_old_directory(input, input_scan.scan, left_out,
                                                    {checking, options.salvage_damaged});
    const detail::LocalScan& scan = input_scan.scan;
    const std::vector<detail::Entry>& entries = scan.entries;
    if (transfer_suspect && !input.set() && scan.signature_found &&
        detail::chain_broken(scan, size) && detail::every_lf_after_cr(input)) {
        *transfer_suspect = true;
        if (copier.joinable()) {
            copier.join();
        }
        early_copy.reset();  // its temporary file goes with it
        return RepairResult{false, std::nullopt};
    }
    if (entries.empty()) {
        // A verdict on bytes another program changed meanwhile would be wrong.
        input.ensure_unchanged();
        RepairResult failed =
            scan.skipped > 0
                ? not_repaired(scan.skipped, options.recover_descriptor_entries
                                                 ? ONLY_CUT_OFF_DESCRIPTORS_NOTE
                                                 : ONLY_DATA_DESCRIPTORS_NOTE)
                : !input_scan.into_breaks.empty()
                ? not_repaired(0, ONLY_INTO_MISSING_PARTS_NOTE)
                : not_repaired(0, scan.signature_found ? NO_COMPLETE_HEADER_NOTE : NO_SIGNATURE_NOTE);
        if (!scan.signature_found) {
            detail::Window window(scan_source);
            failed.file_kind = detail::file_kind(window);
            if (failed.file_kind != FileKind::unknown) {
                add_note(failed, NoteKind::file_kind,
                         detail::file_kind_note(failed.file_kind, input.size()));
            }
        }
        record_parts(input, input_scan, false, failed);
        failed.entries = detail::entry_reports({}, {}, {}, left_out);
        failed.verdict = verdict_of(failed);
        progress.finish();
        return failed;
    }

    const std::size_t from_descriptors = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const detail::Entry& entry) { return entry.from_descriptor; }));
    if (log) {
        log(found_line(scan, from_descriptors, options));
    }
    const std::string found = group_thousands(entries.size());
    RepairResult result{true, std::nullopt};
    if (output_path) {
        result.output_path = *output_path;
    }
    result.entries_found = entries.size();
    result.entries_skipped = scan.skipped;
    result.entries_from_descriptors = from_descriptors;
    add_note(result, NoteKind::summary,
             "Rebuilt the central directory from " + found + " file(s) found in the archive.");
    if (scan.skipped > 0) {
        add_note(
            result, NoteKind::left_out,
            group_thousands(scan.skipped) +
            (options.recover_descriptor_entries
                 ? " additional file(s) used a \"data descriptor\" and couldn't be included -- "
                   "the file ends before their descriptor, so their data is cut off."
                 : " additional file(s) used a \"data descriptor\" and couldn't be included -- "
                   "their size couldn't be determined directly from their own header."));
    }
    if (from_descriptors > 0) {
        add_note(result, NoteKind::from_descriptors,
                 group_thousands(from_descriptors) + " of them used a \"data descriptor\"; their CRC-32 and sizes "
                               "were taken from it.");
    }
    record_old_directory(entries, old_directory, result);
    record_parts(input, input_scan, options.salvage_damaged, result);
    std::vector<detail::DataState> states;
    std::vector<detail::SalvagePlan> plans;
    if (checking) {
        states = detail::check_entries(check_source, entries);
        const std::string line = record_check(entries, states, result);
        if (log) {
            log(line);
        }
        if (options.salvage_damaged) {
            plans = detail::plan_salvages_in_parts(input, entries, states, into_breaks);
            const std::string salvaged = detail::record_salvage(entries, plans, result);
            if (log) {
                log(salvaged);
            }
        }
    }
    // With many entries their reports are made on a thread of their own
    // while the directory is encoded from the same lists, which both only
    // read: each costs about as much as the other.
    std::future<std::vector<EntryReport>> reports;
    const auto make_reports = [&] { return detail::entry_reports(entries, states, plans, left_out); };
    if (entries.size() >= REPORTS_ON_A_THREAD_FROM) {
        reports = std::async(std::launch::async, make_reports);
    } else {
        result.entries = make_reports();
    }

    // Both records are encoded before the output is touched, so a value that
    // does not fit leaves the disk as it was. Salvaged entries are written
    // after the input's bytes, and the directory after them.
    std::string directory;
    std::string end_records;
    std::vector<detail::Entry> rewritten;
    std::uint64_t directory_offset = size;
    if (result.entries_salvaged > 0) {
        rewritten = detail::rewritten_entries(entries, plans, size, directory_offset);
    }
    // Entries the old directory stood in for follow, with headers of their own.
    std::vector<std::uint64_t> witnessed = old_directory.taken;
    for (const std::vector<std::uint64_t>* more :
         {&old_directory.from_neighbours, &old_directory.wrapped}) {
        witnessed.insert(witnessed.end(), more->begin(), more->end());
    }
    std::sort(witnessed.begin(), witnessed.end());
    const std::vector<std::size_t> moved = places_to_move(entries, witnessed, plans);
    if (!moved.empty()) {
        if (rewritten.empty()) {
            rewritten = entries;
        }
        detail::relocate_entries(rewritten, moved, directory_offset, directory_offset);
    }
    const std::vector<detail::Entry>& listed = rewritten.empty() ? entries : rewritten;
    try {
        directory = detail::_build_central_directory(listed);
        end_records = detail::_build_end_record(listed.size(), directory.size(), directory_offset,
                                                old_directory.comment.value_or(""));
    } catch (const ZipRepairError& error) {
        throw ZipRepairError("cannot repair \"" + utf8(input_path) + "\": " + error.what());
    }
    if (reports.valid()) {
        result.entries = reports.get();
    }
    result.verdict = verdict_of(result);
    if (!output_path) {
        progress.finish();
        return result;
    }

    const auto finish = [&](detail::ReplacingCopy& copy) {
        if (result.entries_salvaged > 0) {
            detail::write_rewritten(
                input, entries, rewritten, plans,
                [&copy](std::string_view bytes) { copy.append(bytes); }, utf8(input_path));
        }
        if (!moved.empty()) {
            const detail::FileSpan whole = input.spans().front();
            detail::write_relocated(
                entries, rewritten, moved, [&copy](std::string_view bytes) { copy.append(bytes); },
                [&](std::uint64_t offset, std::uint64_t length) {
                    copy.append_span({whole.file, whole.offset + offset, length});
                });
        }
        copy.commit({directory, end_records});
        progress.finish();
    };
    if (early_copy) {
        copier.join();
        if (copy_failure) {
            std::rethrow_exception(copy_failure);
        }
        finish(*early_copy);
        return result;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw ZipRepairError("cannot create the folder \"" + utf8(folder) +
                             "\": " + error.message());
    }
    // Caught before the copy is written rather than when the rename fails.
    if (std::filesystem::is_directory(*output_path, error)) {
        throw ZipRepairError("cannot write \"" + utf8(*output_path) +
                             "\": " + std::make_error_code(std::errc::is_a_directory).message());
    }
    detail::ReplacingCopy copy(*output_path, input.spans());
    copy.copy_head(copied);
    finish(copy);
    return result;
}

// run_once, and where the file may have been through a text-mode transfer,
// run_once again over the file converted back when that forms an archive
// whose data agrees.
RepairResult run(const std::filesystem::path& input_path,
                 const std::filesystem::path* output_path, const LogCallback& log,
                 const RepairOptions& options, const ArchiveProgressCallback& archive_progress,
                 const std::optional<ArchiveSet>* known_set = nullptr) {
    bool suspect = false;
    RepairResult result =
        run_once(input_path, output_path, log, options, archive_progress, known_set, &suspect);
    if (!suspect) {
        return result;
    }
    const detail::TemporaryFile converted;
    detail::write_without_cr_before_lf(detail::InputFile(input_path), converted.path());
    if (!detail::archive_agrees(converted.path())) {
        return run_once(input_path, output_path, log, options, archive_progress, known_set,
                        nullptr);
    }
    if (log) {
        log("Every LF in the file follows a CR, as a text-mode transfer leaves it; repairing it "
            "converted back.");
    }
    result = run_once(converted.path(), output_path, log, options, archive_progress, nullptr,
                      nullptr);
    result.transfer_undone = true;
    add_note(result, NoteKind::transfer_undone,
             "The file had been through a transfer that made every LF a CR LF (an FTP transfer in "
             "ASCII mode, for one): converted back before the repair, so the copy holds the "
             "converted bytes, not the input's.");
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

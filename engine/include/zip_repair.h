// Repairs ZIP archives whose central directory or end record is missing,
// truncated or wrong.
//
// The archive is scanned for local file headers; the old directory is never
// trusted. The repaired copy holds the input's bytes unchanged, followed by a
// new central directory and end of central directory record (APPNOTE 4.3.12,
// 4.3.16), so readers, which look for the end record from the back, use the
// appended one.
//
// Expected outcomes (nothing recoverable found) are results; everything else
// (unreadable input, unwritable output, values that not even ZIP64 records
// can hold) is thrown as ZipRepairError. The engine keeps no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_set.h"

namespace zip_repair {

// What a repair does beyond the rebuild from headers that record their own
// sizes. All off: the copy and the result are those of the plain rebuild.
struct RepairOptions {
    bool recover_descriptor_entries = false;  // end a bit-3 entry's data at its data descriptor
    bool check_data = false;                  // decompress every recovered entry, compare CRC-32 and size
    bool salvage_damaged = false;   // rewrite each damaged stored/deflated entry from what can be read of it; implies check_data
    // Leave RepairResult::entries empty, for a caller that lists no entries:
    // with tens of thousands of them, their reports cost about as much time
    // and memory as the rest of the repair.
    bool omit_entry_reports = false;
};

// What became of one local header found in the archive.
enum class EntryState { intact, damaged, salvaged, corrected, unchecked, not_checked, left_out };

// The state's name as the enum spells it ("not_checked"), for scripts.
const char* entry_state_name(EntryState state);

// Offsets [start, end) in a file.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// One local header found, placed in the directory or left out.
struct EntryReport {
    std::string name;                    // UTF-8, decoded as damaged_names are
    std::uint64_t header_offset = 0;     // of its local header in the input
    std::uint64_t compressed_size = 0;   // as recorded (header, its ZIP64 field or its descriptor)
    std::uint64_t uncompressed_size = 0;
    std::uint16_t method = 0;
    bool encrypted = false;
    bool from_descriptor = false;
    EntryState state = EntryState::not_checked;  // not_checked: the check did not run; left_out: not placed in the directory
    std::string reason;                  // for damaged, salvaged and left_out: why, in a few words; else empty
    // Salvaged and corrected: the bytes written for it, by kind (they add
    // up to them), and where in them the recovered ones are, in order.
    std::uint64_t bytes_recovered = 0;   // decoded, at offsets the data pins, with a known history
    std::uint64_t bytes_guessed = 0;     // filled in from what its own readable bytes make likely
    std::uint64_t bytes_unverified = 0;  // decoded, but neither located damage nor a pinned offset vouches for them
    std::uint64_t bytes_lost = 0;        // written as zeros
    std::vector<ByteRange> recovered_ranges{};
};

// What a salvaged or corrected entry's report says of its salvage:
// "corrected exactly", the share of its recorded size recovered
// ("97.3% recovered"), or where that size says nothing, the bytes recovered
// ("1,024 byte(s) recovered"). The words the engine's notes use.
std::string salvage_share(const EntryReport& entry);

// What a file that holds no ZIP record at all is instead, told from its
// first bytes; unknown for every ZIP and for what cannot be told.
enum class FileKind {
    unknown,
    empty,           // no bytes at all
    zeros,           // nothing but zero bytes
    html_page,
    xml_document,
    git_lfs_pointer,
    seven_zip,
    rar,
    gzip,
    bzip2,
    xz,
    zstd,
    tar,
    cab,
};

// Why a repair found nothing to rebuild the directory from, the first that
// applies; none where it found something.
enum class NothingFound {
    none,
    only_descriptors,          // every usable header keeps its sizes in a data descriptor
    only_cut_off_descriptors,  // descriptor recovery on, and the file ends before every one
    only_into_gaps,            // every entry runs into a missing or cut-off part of the set
    no_complete_header,        // the signature, but never a whole header
    no_signature,              // no local header signature at all (file_kind may tell more)
};

// How one archive came out, the first that applies.
enum class Verdict {
    not_repaired,   // no copy: nothing recoverable was found
    parts_missing,  // a copy, but parts of the set are missing or cut short: what they held is not in it
    data_damaged,   // a copy, but the check found damaged data (salvaged or not)
    repaired,       // a copy of every entry found; headers left out are counted in entries_skipped
};

// What one note of RepairResult::notes tells, so that a front-end can pick
// the notes it shows without reading them.
enum class NoteKind {
    summary,           // the first note: what was rebuilt, or why nothing was
    left_out,          // headers left out for their data descriptors
    from_descriptors,  // entries whose CRC-32 and sizes came from a data descriptor
    file_kind,         // what a file without any header is instead (file_kind)
    parts_joined,      // a set whose parts are all there
    parts_missing,     // a set's missing parts, named (missing_parts)
    part_cut,          // one part cut short, named (one of cut_parts)
    into_gaps,         // entries whose data runs into a missing or cut-off part
    damaged,           // the check's damaged entries, the first of them named
    unchecked,         // the entries the check could not decode, the first of them named
    salvaged,          // the salvaged entries, the first of them named
    from_old_directory,  // entries the old central directory stood in for, named
    from_neighbours,     // without a directory: entries found or cut back by their neighbours, named
    wrapped_sizes,       // entries over 4 GiB whose sizes had wrapped, named
    transfer_undone,     // the file was converted back from a text-mode transfer's CR LF
    crs_put_back,        // entries given back the CRs a text-mode transfer took, named
};

// The outcome of one archive.
struct RepairResult {
    bool repaired;                                     // a repaired copy was written
    std::optional<std::filesystem::path> output_path;  // the file written, if any
    std::size_t entries_found = 0;                     // entries placed in the rebuilt directory
    std::size_t entries_skipped = 0;  // headers left out: sizes in a data descriptor
    std::vector<std::string> notes{};  // UTF-8; the first is the archive's summary
    std::size_t entries_from_descriptors = 0;  // of entries_found: CRC and sizes taken from a data descriptor
    std::size_t entries_intact = 0;            // check_data: data gave its recorded CRC-32 and size
    std::size_t entries_unchecked = 0;         // check_data: encrypted, or a method this build does not decode
    std::vector<std::string> damaged_names{};  // check_data: names of the entries that failed, UTF-8, directory order
    std::size_t entries_salvaged = 0;          // of damaged_names: rewritten from what could be read
    std::size_t entries_corrected = 0;         // of entries_salvaged: restored exactly (CRC-32 and size now match)
    std::uint64_t bytes_recovered = 0;         // over the salvaged entries: bytes decoded and known right at their offsets
    std::uint64_t bytes_lost = 0;              // over the salvaged entries: bytes written as zeros in place of unreadable ones
    std::uint64_t bytes_guessed = 0;     // over the salvaged entries: bytes filled in from what their readable bytes make likely
    std::uint64_t bytes_unverified = 0;  // over the salvaged entries: bytes decoded where nothing vouches for their offset
    // An archive in several files: the parts read, in order; empty for one file.
    std::vector<std::filesystem::path> parts{};
    // An archive in several files: the names of the parts expected but not found, UTF-8.
    std::vector<std::string> missing_parts{};
    // Every local header found, placed or left out, in file order.
    std::vector<EntryReport> entries{};
    Verdict verdict = Verdict::not_repaired;
    // Not repaired for want of any header: what the file is instead.
    FileKind file_kind = FileKind::unknown;
    // An archive in several files: the names of the parts present but shorter
    // than the others, UTF-8, in the set's order.
    std::vector<std::string> cut_parts{};
    // Of the headers found: those whose data runs into a missing or cut-off
    // part of the set, left out (or, with salvage, rewritten).
    std::size_t entries_into_gaps = 0;
    // One per note, in the same order: what it tells.
    std::vector<NoteKind> note_kinds{};
    // Of entries_found: the names (UTF-8) of those the old central directory
    // stood in for, their own headers damaged or their sizes wrong.
    std::vector<std::string> from_old_directory{};
    // Of entries_found, without any old directory: the names (UTF-8) of those
    // whose header had a damaged signature or a size that ran over the next
    // header, found or cut back by the headers around them.
    std::vector<std::string> from_neighbours{};
    // Of entries_found: the names (UTF-8) of those over 4 GiB whose sizes
    // their writer had wrapped at 4 GiB, written again with ZIP64 sizes.
    std::vector<std::string> wrapped_sizes{};
    // Every LF of the file had been made a CR LF by a transfer; the copy
    // holds the file converted back, not the input's bytes.
    bool transfer_undone = false;
    // Of entries_found: the names (UTF-8) of the files given back the CRs a
    // transfer took (it made every CR LF an LF), where their data confirms
    // them; the copy holds those files with their CRs.
    std::vector<std::string> crs_put_back{};
    // Not repaired: why nothing was found to rebuild from, as the summary tells.
    NothingFound nothing_found = NothingFound::none;
};

// The first LISTED_NAMES of count items, each item(k), joined by separator,
// the rest counted: "a; b; c; and 1,234 more".
inline constexpr std::size_t LISTED_NAMES = 20;
std::string listed_names(std::size_t count, const std::function<std::string(std::size_t)>& item,
                         std::string_view separator = "; ");

// what() says what failed, on which file (UTF-8), and the system's reason.
class ZipRepairError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives one log line, UTF-8.
using LogCallback = std::function<void(const std::string& line)>;
// Called after each archive of a batch with (archives processed, total).
using ProgressCallback = std::function<void(std::size_t done, std::size_t total)>;
// Asked before each archive of a batch; true ends the batch there.
using StopFlag = std::function<bool()>;
// What became of one archive of a batch: its result, or the text of the
// error it raised (what() of the ZipRepairError, UTF-8).
struct BatchOutcome {
    std::optional<RepairResult> result{};  // empty when the archive raised an error
    std::string error{};                   // empty when there is a result
};
// One pair per processed archive, in input order; the input path as passed in.
using BatchResult = std::vector<std::pair<std::filesystem::path, BatchOutcome>>;
// Called during one archive with (work done, total work) in bytes. The total
// is fixed when the archive starts: its size once for the scan, once for the
// copy (not in a dry run) and once for the check when it runs. Done rises
// and ends at total, at most about once per MiB. A 0-byte file may report
// nothing.
using ArchiveProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Repairs one archive into output_path. The input is only read. The copy is
// written to a temporary file beside output_path and renamed over it when
// complete, so an existing file there is either replaced whole or left as it
// was. Missing folders of output_path are created.
RepairResult repair_zip(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, const LogCallback& log = {},
                        const RepairOptions& options = {},
                        const ArchiveProgressCallback& archive_progress = {});

// Everything repair_zip does except writing: the same log lines, notes,
// counts and entries; `repaired` says whether a copy would be written, and
// output_path is empty. Nothing is created on disk.
RepairResult inspect_zip(const std::filesystem::path& input_path, const LogCallback& log = {},
                         const RepairOptions& options = {},
                         const ArchiveProgressCallback& archive_progress = {});

// Creates output_dir where it is missing and makes sure a file can be
// written there. Throws ZipRepairError, with the folder and the system's
// reason, when it cannot.
void prepare_output_dir(const std::filesystem::path& output_dir);

// Repairs each archive into output_dir under its base name. The folder is
// prepared (prepare_output_dir) once the stop flag has let the first archive
// start: where that fails, the error propagates before any archive is read.
// Then an archive that raises an
// error gets its text in its pair and the batch goes on with the next. The
// stop flag is asked before every archive and at no other time. If the
// output path would be one of the inputs, or a part of a set one of them
// belongs to, the copy is written as "{stem}_repaired{extension}" instead.
BatchResult batch_repair(const std::vector<std::filesystem::path>& input_paths,
                         const std::filesystem::path& output_dir,
                         const ProgressCallback& progress_callback = {},
                         const StopFlag& stop_flag = {}, const LogCallback& log = {},
                         const RepairOptions& options = {},
                         const ArchiveProgressCallback& archive_progress = {});

// Called once an archive of a batch is done, before its progress call,
// with its place in input_paths and what became of it: for a caller that
// reports each archive as it ends, not only the batch at its end.
using ArchiveDoneCallback =
    std::function<void(std::size_t index, const std::filesystem::path& input,
                       const BatchOutcome& outcome)>;

// batch_repair, for a caller that has looked for the inputs' sets already:
// sets holds one per input, as find_archive_sets gave them (none for a
// plain archive), so that the batch does not look for them again.
BatchResult batch_repair(const std::vector<std::filesystem::path>& input_paths,
                         const std::vector<std::optional<ArchiveSet>>& sets,
                         const std::filesystem::path& output_dir,
                         const ProgressCallback& progress_callback = {},
                         const StopFlag& stop_flag = {}, const LogCallback& log = {},
                         const RepairOptions& options = {},
                         const ArchiveProgressCallback& archive_progress = {},
                         const ArchiveDoneCallback& archive_done = {});

// The archives of one folder, as a user adding that folder means them: its
// entries (not those of subfolders) whose names end in ".zip" or in the
// extension of a ZIP-based document or package (".docx", ".xlsx", ".pptx",
// ".odt", ".ods", ".odp", ".epub", ".jar", ".apk", ".war", ".xpi", ".vsix",
// ".nupkg", ".whl", ".cbz", ".kmz", ".3mf"), in any letter case, each set of
// parts once, sorted by code point. Entries of every kind count, so a subfolder
// named like an archive is listed and later fails as an input. Throws
// ZipRepairError when the folder cannot be listed.
std::vector<std::filesystem::path> list_archives(const std::filesystem::path& folder);

}  // namespace zip_repair

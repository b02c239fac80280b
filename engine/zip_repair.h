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
#include <utility>
#include <vector>

namespace zip_repair {

// What a repair does beyond the rebuild from headers that record their own
// sizes. All off: the copy and the result are those of the plain rebuild.
struct RepairOptions {
    bool recover_descriptor_entries = false;  // end a bit-3 entry's data at its data descriptor
    bool check_data = false;                  // decompress every recovered entry, compare CRC-32 and size
    bool salvage_damaged = false;   // rewrite each damaged stored/deflated entry from what can be read of it; implies check_data
};

// What became of one local header found in the archive.
enum class EntryState { intact, damaged, salvaged, corrected, unchecked, not_checked, left_out };

// The state's name as the enum spells it ("not_checked"), for scripts.
const char* entry_state_name(EntryState state);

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
    std::size_t entries_unchecked = 0;         // check_data: encrypted, or a method other than stored/deflate
    std::vector<std::string> damaged_names{};  // check_data: names of the entries that failed, UTF-8, directory order
    std::size_t entries_salvaged = 0;          // of damaged_names: rewritten from what could be read
    std::size_t entries_corrected = 0;         // of entries_salvaged: restored exactly (CRC-32 and size now match)
    std::uint64_t bytes_recovered = 0;         // over the salvaged entries: bytes taken from their data
    std::uint64_t bytes_lost = 0;              // over the salvaged entries: bytes written as zeros in place of unreadable ones
    // An archive in several files: the parts read, in order; empty for one file.
    std::vector<std::filesystem::path> parts{};
    // An archive in several files: the names of the parts expected but not found, UTF-8.
    std::vector<std::string> missing_parts{};
    // Every local header found, placed or left out, in file order.
    std::vector<EntryReport> entries{};
    // Of entries_found: the names (UTF-8) of those the old central directory
    // stood in for, their own headers damaged or their sizes wrong.
    std::vector<std::string> from_old_directory{};
};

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
// One pair per processed archive, in input order; the input path as passed in.
using BatchResult = std::vector<std::pair<std::filesystem::path, RepairResult>>;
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

// Repairs each archive into output_dir under its base name. The stop flag is
// asked before every archive and at no other time. An error ends the batch
// and propagates; copies already written stay. If the output path would be
// the input file itself, the copy is written beside it as
// "{stem}_repaired{extension}" instead.
BatchResult batch_repair(const std::vector<std::filesystem::path>& input_paths,
                         const std::filesystem::path& output_dir,
                         const ProgressCallback& progress_callback = {},
                         const StopFlag& stop_flag = {}, const LogCallback& log = {},
                         const RepairOptions& options = {},
                         const ArchiveProgressCallback& archive_progress = {});

// The archives of one folder, as a user adding that folder means them: its
// entries (not those of subfolders) whose names end in ".zip" in any letter
// case, sorted by code point. Entries of every kind count, so a subfolder
// named like an archive is listed and later fails as an input. Throws
// ZipRepairError when the folder cannot be listed.
std::vector<std::filesystem::path> list_archives(const std::filesystem::path& folder);

}  // namespace zip_repair

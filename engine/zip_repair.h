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
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zip_repair {

// What a repair does beyond the rebuild from headers that record their own
// sizes. Both off: the copy and the result are those of the plain rebuild.
struct RepairOptions {
    bool recover_descriptor_entries = false;  // end a bit-3 entry's data at its data descriptor
    bool check_data = false;                  // decompress every recovered entry, compare CRC-32 and size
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

// Repairs one archive into output_path. The input is only read. The copy is
// written to a temporary file beside output_path and renamed over it when
// complete, so an existing file there is either replaced whole or left as it
// was. Missing folders of output_path are created.
RepairResult repair_zip(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, const LogCallback& log = {},
                        const RepairOptions& options = {});

// Repairs each archive into output_dir under its base name. The stop flag is
// asked before every archive and at no other time. An error ends the batch
// and propagates; copies already written stay. If the output path would be
// the input file itself, the copy is written beside it as
// "{stem}_repaired{extension}" instead.
BatchResult batch_repair(const std::vector<std::filesystem::path>& input_paths,
                         const std::filesystem::path& output_dir,
                         const ProgressCallback& progress_callback = {},
                         const StopFlag& stop_flag = {}, const LogCallback& log = {},
                         const RepairOptions& options = {});

// The archives of one folder, as a user adding that folder means them: its
// entries (not those of subfolders) whose names end in ".zip" in any letter
// case, sorted by code point. Entries of every kind count, so a subfolder
// named like an archive is listed and later fails as an input. Throws
// ZipRepairError when the folder cannot be listed.
std::vector<std::filesystem::path> list_archives(const std::filesystem::path& folder);

}  // namespace zip_repair

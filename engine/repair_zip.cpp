#include <string>
#include <system_error>

#include "platform_io.h"
#include "zip_records.h"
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
// The signature occurs, but only too close to the end of the file or in
// headers whose name or extra field runs past it.
const char* const NO_COMPLETE_HEADER_NOTE =
    "Found the local file header signature (\"PK\\x03\\x04\"), but no complete local file header "
    "-- the file ends inside every header found, so there is nothing whose size and name can be "
    "read.";

RepairResult not_repaired(std::size_t skipped, std::string note) {
    RepairResult result{false, std::nullopt};
    result.entries_skipped = skipped;
    result.notes.push_back(std::move(note));
    return result;
}

}  // namespace

RepairResult repair_zip(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, const LogCallback& log,
                        const RepairOptions& options) {
    (void)options;
    const detail::FileBytes input = detail::read_whole_file(input_path);
    const std::string_view data = input.view();

    auto [entries, skipped] = detail::_find_local_entries(data);
    if (entries.empty()) {
        const bool signature_found = skipped > 0 || data.find(detail::LOCAL_SIG) != data.npos;
        // A verdict on bytes another program changed meanwhile would be wrong.
        input.ensure_unchanged();
        if (skipped > 0) {
            return not_repaired(skipped, ONLY_DATA_DESCRIPTORS_NOTE);
        }
        return not_repaired(0, signature_found ? NO_COMPLETE_HEADER_NOTE : NO_SIGNATURE_NOTE);
    }

    const std::string found = group_thousands(entries.size());
    if (log) {
        std::string line = "Found " + found + " recoverable file(s)";
        if (skipped > 0) {
            line += ", skipped " + group_thousands(skipped) +
                    " using a data descriptor this technique can't handle";
        }
        log(line + ".");
    }

    // Both records are encoded before the output is touched, so a value that
    // does not fit leaves the disk as it was.
    std::string directory;
    std::string end_record;
    try {
        directory = detail::_build_central_directory(entries);
        end_record = detail::_build_end_record(entries.size(), directory.size(), data.size());
    } catch (const ZipRepairError& error) {
        throw ZipRepairError("cannot repair \"" + utf8(input_path) + "\": " + error.what());
    }

    std::filesystem::path folder = output_path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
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
    detail::write_file_replacing(output_path, input, {directory, end_record});

    RepairResult result{true, output_path};
    result.entries_found = entries.size();
    result.entries_skipped = skipped;
    result.notes.push_back("Rebuilt the central directory from " + found +
                           " file(s) found in the archive.");
    if (skipped > 0) {
        result.notes.push_back(group_thousands(skipped) +
                               " additional file(s) used a \"data descriptor\" and couldn't be "
                               "included -- their size couldn't be determined directly from "
                               "their own header.");
    }
    return result;
}

}  // namespace zip_repair

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive_input.h"
#include "archive_set.h"
#include "file_io.h"
#include "platform_io.h"
#include "zip_repair.h"

namespace zip_repair {
namespace {

namespace fs = std::filesystem;

// Judged by the file system, not by spelling: "./a.zip", another letter case
// on a case-insensitive volume and links all name the same file. A path that
// does not exist yet cannot be an input, so an error here means "no".
bool _is_same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// Whether writing to candidate would replace one of the batch's archives:
// the one being repaired, or another that lies in the output folder, or any
// part of a set one of them belongs to.
bool _is_an_input(const fs::path& candidate, const std::vector<fs::path>& inputs) {
    std::error_code error;
    if (!fs::exists(candidate, error)) {
        return false;  // the usual case, and a single look-up
    }
    const auto is_input = [&](const fs::path& path) {
        return std::any_of(inputs.begin(), inputs.end(),
                           [&](const fs::path& input) { return _is_same_file(input, path); });
    };
    if (is_input(candidate)) {
        return true;
    }
    std::optional<ArchiveSet> set;
    try {
        set = find_archive_set(candidate);
    } catch (const ZipRepairError&) {
        return false;
    }
    return set && std::any_of(set->parts.begin(), set->parts.end(), is_input);
}

fs::path _repaired_name(const fs::path& name) {
    fs::path renamed = name.stem();
    renamed += "_repaired";
    renamed += name.extension();
    return renamed;
}

}  // namespace

void prepare_output_dir(const fs::path& output_dir) {
    std::error_code error;
    fs::create_directories(output_dir, error);
    if (error || !fs::is_directory(output_dir, error)) {
        throw ZipRepairError("cannot create the output folder \"" + detail::utf8(output_dir) +
                             "\": " + (error ? error.message() : "a file has that name"));
    }
    detail::ensure_writable(output_dir);
}

BatchResult batch_repair(const std::vector<fs::path>& input_paths, const fs::path& output_dir,
                         const ProgressCallback& progress_callback, const StopFlag& stop_flag,
                         const LogCallback& log, const RepairOptions& options,
                         const ArchiveProgressCallback& archive_progress) {
    std::vector<std::optional<ArchiveSet>> sets(input_paths.size());
    for (std::size_t i = 0; i < input_paths.size(); ++i) {
        try {
            sets[i] = find_archive_set(input_paths[i]);
        } catch (const ZipRepairError&) {
            // A folder that cannot be listed: its file is repaired as given.
        }
    }
    return batch_repair(input_paths, sets, output_dir, progress_callback, stop_flag, log, options,
                        archive_progress);
}

BatchResult batch_repair(const std::vector<fs::path>& input_paths,
                         const std::vector<std::optional<ArchiveSet>>& sets,
                         const fs::path& output_dir, const ProgressCallback& progress_callback,
                         const StopFlag& stop_flag, const LogCallback& log,
                         const RepairOptions& options,
                         const ArchiveProgressCallback& archive_progress) {
    if (sets.size() != input_paths.size()) {
        throw std::invalid_argument("batch_repair: " + std::to_string(input_paths.size()) +
                             " archive(s) given with " + std::to_string(sets.size()) + " set(s)");
    }
    BatchResult results;
    const std::size_t total = input_paths.size();
    // Each set repaired so far: its first part present, and the path given.
    std::vector<std::pair<fs::path, fs::path>> repaired_sets;
    for (std::size_t i = 0; i < total; ++i) {
        if (stop_flag && stop_flag()) {
            break;
        }
        // Made once there is an archive to repair: a batch stopped before
        // its first leaves nothing behind.
        if (i == 0) {
            prepare_output_dir(output_dir);
        }
        const fs::path& input = input_paths[i];
        // A set is repaired once, from the first of its parts given, into
        // one archive named STEM.zip.
        const std::optional<ArchiveSet>& set = sets[i];
        if (set) {
            const auto earlier =
                std::find_if(repaired_sets.begin(), repaired_sets.end(), [&](const auto& seen) {
                    return _is_same_file(seen.first, set->parts.front());
                });
            if (earlier != repaired_sets.end()) {
                if (log) {
                    log("Skipping " + detail::utf8(input.filename()) + ": a part of the set " +
                        detail::utf8(earlier->second.filename()) + " was given before.");
                }
                if (progress_callback) {
                    progress_callback(i + 1, total);
                }
                continue;
            }
            repaired_sets.emplace_back(set->parts.front(), input);
        }
        BatchOutcome outcome;
        try {
            const fs::path name = set ? set->output_name : input.filename();
            fs::path output = output_dir / name;
            if (log) {
                log("Repairing " + detail::utf8(input.filename()) + "...");
            }
            // The engine never writes over an archive it was given to
            // repair, so such a copy goes into the folder under a new name.
            fs::path saved_as = name;
            while (_is_an_input(output, input_paths)) {
                saved_as = _repaired_name(saved_as);
                output = output_dir / saved_as;
            }
            if (saved_as != name && log) {
                log("The output folder holds " + detail::utf8(name) +
                    ", an archive being repaired; saving the repaired copy as " +
                    detail::utf8(saved_as) + ".");
            }
            outcome.result =
                detail::repair_in_set(input, set, output, log, options, archive_progress);
        } catch (const ZipRepairError& error) {
            outcome.error = error.what();
        }
        results.emplace_back(input, std::move(outcome));
        if (progress_callback) {
            progress_callback(i + 1, total);
        }
    }
    return results;
}

std::vector<fs::path> list_archives(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        throw ZipRepairError("cannot list the folder \"" + detail::utf8(folder) +
                             "\": " + error.message());
    }
    std::vector<fs::path> paths;
    std::vector<std::u8string> names;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        names.push_back(entries->path().filename().u8string());
        paths.push_back(entries->path());
    }
    if (error) {
        throw ZipRepairError("cannot list the folder \"" + detail::utf8(folder) +
                             "\": " + error.message());
    }
    // Ordered by UTF-8, whose byte order is code point order on every
    // platform (UTF-16 order is not, beyond U+FFFF).
    std::vector<fs::path> archives;
    for (const std::size_t index : detail::archives_among(names)) {
        archives.push_back(std::move(paths[index]));
    }
    return archives;
}

}  // namespace zip_repair

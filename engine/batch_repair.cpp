#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive_set.h"
#include "archive_set_names.h"
#include "file_io.h"
#include "platform_io.h"
#include "repair_zip.h"
#include "wording.h"
#include "zip_repair.h"

namespace zip_repair {
namespace {

namespace fs = std::filesystem;

// The files a batch reads: every input and every part of the sets they
// belong to, judged by the file system, not by spelling: "./a.zip", another
// letter case on a case-insensitive volume and links all name the same file.
// Collected once, so that each output path costs one look-up.
class InputFiles {
public:
    InputFiles(const std::vector<fs::path>& inputs,
               const std::vector<std::optional<ArchiveSet>>& sets) {
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            add(inputs[k]);
            if (sets[k]) {
                for (const fs::path& part : sets[k]->parts) {
                    add(part);
                }
            }
        }
        std::sort(ids_.begin(), ids_.end());
    }

    // Whether writing to candidate would replace a file the batch reads. A
    // path that does not exist yet cannot be one, so a failed look-up means
    // "no".
    bool holds(const fs::path& candidate) const {
        detail::FileId id;
        return detail::file_id(candidate, id) && std::binary_search(ids_.begin(), ids_.end(), id);
    }

private:
    void add(const fs::path& path) {
        detail::FileId id;
        if (detail::file_id(path, id)) {
            ids_.push_back(id);
        }
    }

    std::vector<detail::FileId> ids_;
};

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
    try {
        sets = find_archive_sets(input_paths);
    } catch (const ZipRepairError&) {
        // A folder that cannot be listed (or is gone with its file): each
        // path on its own, its file repaired as given where that fails.
        for (std::size_t k = 0; k < input_paths.size(); ++k) {
            try {
                sets[k] = find_archive_set(input_paths[k]);
            } catch (const ZipRepairError&) {
            }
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
                         const ArchiveProgressCallback& archive_progress,
                         const ArchiveDoneCallback& archive_done) {
    if (sets.size() != input_paths.size()) {
        throw std::invalid_argument("batch_repair: " + std::to_string(input_paths.size()) +
                                    " archive(s) given with " + std::to_string(sets.size()) +
                                    " set(s)");
    }
    BatchResult results;
    const std::size_t total = input_paths.size();
    std::optional<InputFiles> inputs;  // once the first archive starts
    // Each set repaired so far: its first part, and the path given.
    std::vector<std::pair<detail::FileId, fs::path>> repaired_sets;
    for (std::size_t i = 0; i < total; ++i) {
        if (stop_flag && stop_flag()) {
            break;
        }
        // Made once there is an archive to repair: a batch stopped before
        // its first leaves nothing behind.
        if (!inputs) {
            prepare_output_dir(output_dir);
            inputs.emplace(input_paths, sets);
        }
        const fs::path& input = input_paths[i];
        // A set is repaired once, from the first of its parts given, into
        // one archive named STEM.zip.
        const std::optional<ArchiveSet>& set = sets[i];
        detail::FileId first_part;
        if (set && detail::file_id(set->parts.front(), first_part)) {
            const auto earlier =
                std::find_if(repaired_sets.begin(), repaired_sets.end(),
                             [&](const auto& seen) { return seen.first == first_part; });
            if (earlier != repaired_sets.end()) {
                if (log) {
                    log(detail::skipping_line(input, earlier->second));
                }
                if (progress_callback) {
                    progress_callback(i + 1, total);
                }
                continue;
            }
            repaired_sets.emplace_back(first_part, input);
        }
        BatchOutcome outcome;
        try {
            const fs::path name = set ? set->output_name : input.filename();
            fs::path output = output_dir / name;
            if (log) {
                log(detail::repairing_line(input));
            }
            // The engine never writes over an archive it was given to
            // repair, so such a copy goes into the folder under a new name.
            fs::path saved_as = name;
            while (inputs->holds(output)) {
                saved_as = _repaired_name(saved_as);
                output = output_dir / saved_as;
            }
            if (saved_as != name && log) {
                log(detail::saving_as_line(name, saved_as));
            }
            outcome.result =
                detail::repair_in_set(input, set, output, log, options, archive_progress);
        } catch (const ZipRepairError& error) {
            outcome.error = error.what();
        }
        results.emplace_back(input, std::move(outcome));
        if (archive_done) {
            archive_done(i, input, results.back().second);
        }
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

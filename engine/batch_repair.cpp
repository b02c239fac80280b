#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
// the one being repaired, or another that lies in the output folder.
bool _is_an_input(const fs::path& candidate, const std::vector<fs::path>& inputs) {
    std::error_code error;
    if (!fs::exists(candidate, error)) {
        return false;  // the usual case, and a single look-up
    }
    return std::any_of(inputs.begin(), inputs.end(),
                       [&](const fs::path& input) { return _is_same_file(input, candidate); });
}

bool _has_zip_extension(std::u8string_view name) {
    constexpr std::u8string_view EXTENSION = u8".zip";
    if (name.size() < EXTENSION.size()) {
        return false;
    }
    const std::u8string_view tail = name.substr(name.size() - EXTENSION.size());
    return std::equal(tail.begin(), tail.end(), EXTENSION.begin(), [](char8_t a, char8_t b) {
        return (a >= u8'A' && a <= u8'Z' ? a - u8'A' + u8'a' : a) == b;
    });
}

fs::path _repaired_name(const fs::path& name) {
    fs::path renamed = name.stem();
    renamed += "_repaired";
    renamed += name.extension();
    return renamed;
}

}  // namespace

BatchResult batch_repair(const std::vector<fs::path>& input_paths, const fs::path& output_dir,
                         const ProgressCallback& progress_callback, const StopFlag& stop_flag,
                         const LogCallback& log, const RepairOptions& options,
                         const ArchiveProgressCallback& archive_progress) {
    BatchResult results;
    const std::size_t total = input_paths.size();
    for (std::size_t i = 0; i < total; ++i) {
        if (stop_flag && stop_flag()) {
            break;
        }
        const fs::path& input = input_paths[i];
        const fs::path name = input.filename();
        fs::path output = output_dir / name;
        if (log) {
            log("Repairing " + detail::utf8(name) + "...");
        }
        // The engine never writes over an archive it was given to repair,
        // so such a copy goes into the folder under a new name.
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
        RepairResult result = repair_zip(input, output, log, options, archive_progress);
        results.emplace_back(input, std::move(result));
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
    // Keyed by UTF-8, whose byte order is code point order on every
    // platform (UTF-16 order is not, beyond U+FFFF).
    std::vector<std::pair<std::u8string, fs::path>> archives;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        std::u8string name = entries->path().filename().u8string();
        if (_has_zip_extension(name)) {
            archives.emplace_back(std::move(name), entries->path());
        }
    }
    if (error) {
        throw ZipRepairError("cannot list the folder \"" + detail::utf8(folder) +
                             "\": " + error.message());
    }
    std::sort(archives.begin(), archives.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> paths;
    paths.reserve(archives.size());
    for (auto& archive : archives) {
        paths.push_back(std::move(archive.second));
    }
    return paths;
}

}  // namespace zip_repair

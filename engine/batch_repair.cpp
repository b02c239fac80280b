#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "zip_repair.h"

namespace zip_repair {
namespace {

namespace fs = std::filesystem;

// Log lines are UTF-8 on every platform; path::string() would give the ANSI
// code page on Windows.
std::string _utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Judged by the file system, not by spelling: "./a.zip", another letter case
// on a case-insensitive volume and links all name the same file. A path that
// does not exist yet cannot be the input, so an error here means "no".
bool _is_same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

}  // namespace

BatchResult batch_repair(const std::vector<fs::path>& input_paths, const fs::path& output_dir,
                         const ProgressCallback& progress_callback, const StopFlag& stop_flag,
                         const LogCallback& log) {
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
            log("Repairing " + _utf8(name) + "...");
        }
        // repair_zip would replace the very file it reads; the engine never
        // writes over its input, so the copy goes beside it under a new name.
        if (_is_same_file(input, output)) {
            fs::path renamed = name.stem();
            renamed += "_repaired";
            renamed += name.extension();
            output = output_dir / renamed;
            if (log) {
                log("The output folder holds " + _utf8(name) +
                    " itself; saving the repaired copy as " + _utf8(renamed) + ".");
            }
        }
        RepairResult result = repair_zip(input, output, log);
        results.emplace_back(input, std::move(result));
        if (progress_callback) {
            progress_callback(i + 1, total);
        }
    }
    return results;
}

}  // namespace zip_repair

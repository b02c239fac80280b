// Test driver: repairs one archive and prints the result as one JSON object,
// so that scripts can check the engine against real archivers and readers.
//
//   zip_repair_tool [--descriptors] [--check] [--salvage] [--progress] INPUT OUTPUT
//   zip_repair_tool --batch OUTPUT_FOLDER INPUT...
//
//   --descriptors  also recover entries written with a data descriptor
//                  (RepairOptions::recover_descriptor_entries)
//   --check        decompress every recovered entry and compare its CRC-32
//                  and size (RepairOptions::check_data)
//   --salvage      rewrite each damaged entry from what can be read of it
//                  (RepairOptions::salvage_damaged)
//   --progress     pass an archive progress callback that only keeps the
//                  last value, to measure what reporting costs
//   --batch        repair every INPUT into OUTPUT_FOLDER with one batch_repair
//                  call, and print {"repaired": N, "errors": E} only
//
// Output on stdout (strings are UTF-8, JSON-escaped):
//   {"repaired": true, "output": "OUTPUT" or null, "found": N, "skipped": K,
//    "notes": [...], "log": [...], "from_descriptors": F, "intact": I,
//    "unchecked": U, "damaged": [...]}
// and with --salvage, before the closing brace, "salvaged": S,
// "corrected": C, "recovered": R, "lost": L; for a set of parts,
// "missing_parts": [...].
// On an error, {"error": "..."} instead.
//
// Exit codes: 0 repaired, 1 nothing recoverable (not an error), 2 usage,
// 3 the engine raised ZipRepairError, 4 any other exception.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zip_repair.h"

namespace {

enum ExitCode { REPAIRED = 0, NOT_REPAIRED = 1, USAGE = 2, ENGINE_ERROR = 3, OTHER_ERROR = 4 };

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;  // bytes of UTF-8 sequences pass through
        }
    }
    return out + '"';
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        out += (k == 0 ? "" : ", ") + json_string(items[k]);
    }
    return out + ']';
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// --batch: one batch over every input, for the batch's own costs.
int batch(const char* output_dir, const std::vector<std::filesystem::path>& inputs) {
    try {
        const zip_repair::BatchResult results = zip_repair::batch_repair(inputs, output_dir);
        std::size_t repaired = 0;
        std::size_t errors = 0;
        for (const auto& [input, outcome] : results) {
            repaired += outcome.result && outcome.result->repaired;
            errors += !outcome.result;
        }
        std::printf("{\"repaired\": %zu, \"errors\": %zu}\n", repaired, errors);
        return errors == 0 ? REPAIRED : ENGINE_ERROR;
    } catch (const std::exception& error) {
        std::printf("{\"error\": %s}\n", json_string(error.what()).c_str());
        return ENGINE_ERROR;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--batch") {
        return batch(argv[2], std::vector<std::filesystem::path>(argv + 3, argv + argc));
    }
    zip_repair::RepairOptions options;
    zip_repair::ArchiveProgressCallback progress;
    volatile std::uint64_t last_done = 0;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string_view arg = argv[first];
        if (arg == "--descriptors") {
            options.recover_descriptor_entries = true;
        } else if (arg == "--check") {
            options.check_data = true;
        } else if (arg == "--salvage") {
            options.salvage_damaged = true;
        } else if (arg == "--progress") {
            progress = [&last_done](std::uint64_t done, std::uint64_t) { last_done = done; };
        } else {
            break;
        }
    }
    if (argc - first != 2) {
        std::fprintf(stderr,
                     "usage: %s [--descriptors] [--check] [--salvage] [--progress] INPUT OUTPUT\n",
                     argc > 0 ? argv[0] : "zip_repair_tool");
        return USAGE;
    }
    // Its output lists no entries: their reports are left out, as a
    // front-end leaves them out that shows none.
    options.omit_entry_reports = true;
    std::vector<std::string> log;
    try {
        const zip_repair::RepairResult result = zip_repair::repair_zip(
            argv[first], argv[first + 1],
            [&log](const std::string& line) { log.push_back(line); }, options, progress);
        std::printf(
            "{\"repaired\": %s, \"output\": %s, \"found\": %zu, \"skipped\": %zu, "
            "\"notes\": %s, \"log\": %s, \"from_descriptors\": %zu, \"intact\": %zu, "
            "\"unchecked\": %zu, \"damaged\": %s",
            result.repaired ? "true" : "false",
            result.output_path ? json_string(utf8(*result.output_path)).c_str() : "null",
            result.entries_found, result.entries_skipped, json_list(result.notes).c_str(),
            json_list(log).c_str(), result.entries_from_descriptors, result.entries_intact,
            result.entries_unchecked, json_list(result.damaged_names).c_str());
        if (options.salvage_damaged) {
            std::printf(", \"salvaged\": %zu, \"corrected\": %zu, \"recovered\": %llu, "
                        "\"lost\": %llu",
                        result.entries_salvaged, result.entries_corrected,
                        static_cast<unsigned long long>(result.bytes_recovered),
                        static_cast<unsigned long long>(result.bytes_lost));
        }
        if (!result.parts.empty()) {
            std::printf(", \"missing_parts\": %s", json_list(result.missing_parts).c_str());
        }
        std::printf("}\n");
        return result.repaired ? REPAIRED : NOT_REPAIRED;
    } catch (const zip_repair::ZipRepairError& error) {
        std::printf("{\"error\": %s}\n", json_string(error.what()).c_str());
        return ENGINE_ERROR;
    } catch (const std::exception& error) {
        std::printf("{\"error\": %s}\n", json_string(error.what()).c_str());
        return OTHER_ERROR;
    }
}

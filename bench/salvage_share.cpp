// How much of a damaged deflated file salvage gives back, against what
// decoding only up to the damage gives (what general readers keep), by kind
// of content and kind of damage; and how fast the block-header search scans.
//
//   salvage_share [FILES_PER_KIND]   (bench/salvage_share.sh builds and runs it)
//
// Content: text (licences and copyright files under /usr/share), source
// code (headers under /usr/include), binary (executables in /usr/bin),
// random bytes; each file 1 MiB, deflated by zlib at level 6. Damage at
// five places (20% to 80% into the compressed data): one flipped bit, 512
// zero bytes, 4 KiB of zero bytes, the data cut off, and 512 random bytes. A byte counts as
// recovered when it is the original's at the original's offset.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "deflate_blocks.h"
#include "zip_builder.h"
#include "salvage.h"

namespace fs = std::filesystem;
using namespace zip_repair::detail;

namespace {

constexpr std::size_t FILE_SIZE = 1 << 20;

std::string read_file(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Files of FILE_SIZE bytes made by joining the matching files found under
// root, in name order, count of them at most.
std::vector<std::string> joined(const fs::path& root, bool (*wanted)(const fs::path&), std::size_t count) {
    std::vector<fs::path> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error) && wanted(it->path())) {
            paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> files(1);
    for (const fs::path& path : paths) {
        if (files.size() > count) {
            break;
        }
        files.back() += read_file(path, FILE_SIZE - files.back().size());
        if (files.back().size() == FILE_SIZE) {
            files.emplace_back();
        }
    }
    files.pop_back();
    files.resize(std::min(files.size(), count));
    return files;
}

std::vector<std::string> binaries(std::size_t count) {
    std::vector<fs::path> paths;
    for (const auto& item : fs::directory_iterator("/usr/bin")) {
        if (item.is_regular_file() && !item.is_symlink() && item.file_size() > 2 * FILE_SIZE) {
            paths.push_back(item.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> files;
    for (const fs::path& path : paths) {
        if (files.size() == count) {
            break;
        }
        const std::string bytes = read_file(path, 2 * FILE_SIZE);
        if (read_file(path, 4).substr(0, 4) == "\x7f" "ELF") {
            files.push_back(bytes.substr(FILE_SIZE / 2, FILE_SIZE));
        }
    }
    return files;
}

std::vector<std::string> random_files(std::size_t count) {
    std::mt19937_64 random(11);
    std::vector<std::string> files(count, std::string(FILE_SIZE, '\0'));
    for (std::string& file : files) {
        for (char& byte : file) {
            byte = static_cast<char>(random());
        }
    }
    return files;
}

std::size_t right_bytes(const std::string& got, const std::string& original) {
    std::size_t right = 0;
    for (std::size_t i = 0; i < std::min(got.size(), original.size()); ++i) {
        right += got[i] == original[i] ? 1 : 0;
    }
    return right;
}

// What decoding from the start gives until inflate fails or the data ends,
// and how inflate ended.
std::string prefix(const std::string& stored, DataState& state, std::size_t want) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    std::string out(want + (1 << 20), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    state = status == Z_STREAM_END ? (out.size() == want ? DataState::crc_mismatch : DataState::size_mismatch)
            : status == Z_BUF_ERROR ? DataState::cut_off
                                    : DataState::bad_deflate;
    return out;
}

struct Tally {
    double salvaged = 0;
    double prefix = 0;
    int corrected = 0;
    int cases = 0;
};

double search_speed(const std::string& bytes) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (std::uint64_t bit = 0; bit < bytes.size() * 8;) {
        const std::uint64_t at = find_block_header(bytes, bit, bytes.size() * 8);
        if (at == NO_BIT) {
            break;
        }
        ++found;
        bit = at + 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "  %zu candidates in %.1f MB\n", found, static_cast<double>(bytes.size()) / 1e6);
    return static_cast<double>(bytes.size()) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t per_kind = argc > 1 ? std::stoul(argv[1]) : 3;
    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
        {"text", joined("/usr/share",
                        [](const fs::path& p) {
                            const std::string name = p.filename().string();
                            return name == "copyright" || p.parent_path().filename() == "common-licenses";
                        },
                        per_kind)},
        {"code", joined("/usr/include", [](const fs::path& p) { return p.extension() == ".h"; }, per_kind)},
        {"binary", binaries(per_kind)},
        {"random", random_files(per_kind)},
    };
    const std::vector<std::string> damages = {"1 bit", "512 B", "4 KiB", "cut off", "512 B rnd"};
    std::map<std::pair<std::string, std::string>, Tally> tallies;
    std::string compressed_text;
    std::string compressed_random;
    for (const auto& [kind, files] : kinds) {
        for (const std::string& original : files) {
            const std::string stored = zip_test::raw_deflate(original);
            (kind == "random" ? compressed_random : compressed_text) += kind == "random" || kind == "text" ? stored : "";
            for (const std::string& damage : damages) {
                for (int place = 0; place < 5; ++place) {
                    std::string damaged = stored;
                    const std::size_t at = stored.size() * static_cast<std::size_t>(2 + 3 * place) / 20;
                    if (damage == "1 bit") {
                        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (place % 8)));
                    } else if (damage == "cut off") {
                        damaged.resize(at);
                    } else if (damage == "512 B rnd") {
                        std::mt19937 garbage(static_cast<unsigned>(place));
                        for (std::size_t i = at; i < std::min(at + 512, damaged.size()); ++i) {
                            damaged[i] = static_cast<char>(garbage());
                        }
                    } else {
                        const std::size_t count = damage == "512 B" ? 512 : 4096;
                        damaged.replace(at, count, count, '\0');
                    }
                    DataState state{};
                    const std::string readers = prefix(damaged, state, original.size());
                    const MemorySource source(damaged);
                    Entry entry;
                    entry.method = 8;
                    entry.crc32 = static_cast<std::uint32_t>(
                        crc32_z(0, reinterpret_cast<const Bytef*>(original.data()), original.size()));
                    entry.uncompressed_size = original.size();
                    entry.compressed_size = damage == "cut off" ? stored.size() : damaged.size();
                    const SalvagePlan plan = plan_salvage(source, entry, state);
                    std::string got;
                    write_salvage(source, entry, plan, [&](std::string_view bytes) { got += bytes; });
                    if (got.size() != plan.size ||
                        crc32_z(0, reinterpret_cast<const Bytef*>(got.data()), got.size()) != plan.crc32) {
                        std::fprintf(stderr, "MISMATCH between plan and bytes: %s %s %d\n", kind.c_str(),
                                     damage.c_str(), place);
                        return 1;
                    }
                    Tally& tally = tallies[{kind, damage}];
                    tally.salvaged += static_cast<double>(right_bytes(got, original)) / static_cast<double>(original.size());
                    tally.prefix += static_cast<double>(right_bytes(readers, original)) / static_cast<double>(original.size());
                    tally.corrected += plan.corrected ? 1 : 0;
                    ++tally.cases;
                }
            }
        }
    }
    std::printf("%-8s %-8s %6s %10s %10s %10s\n", "content", "damage", "cases", "salvaged", "prefix", "corrected");
    for (const auto& [kind, files] : kinds) {
        for (const std::string& damage : damages) {
            const Tally& tally = tallies[{kind, damage}];
            if (tally.cases == 0) {
                continue;
            }
            std::printf("%-8s %-8s %6d %9.1f%% %9.1f%% %10d\n", kind.c_str(), damage.c_str(), tally.cases,
                        100 * tally.salvaged / tally.cases, 100 * tally.prefix / tally.cases, tally.corrected);
        }
    }
    std::printf("\nblock search, one core: %.1f MB/s over deflated text, %.1f MB/s over deflated random bytes\n",
                search_speed(compressed_text), search_speed(compressed_random));
    return 0;
}

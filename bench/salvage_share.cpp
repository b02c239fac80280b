// How much of a damaged deflated file salvage gives back, against what
// decoding only up to the damage gives (what general readers keep), by kind
// of content, kind of damage and writer; and how fast the block-header
// search scans.
//
//   salvage_share [FILES_PER_KIND [DAMAGE... | CASE]]   (bench/salvage_share.sh builds and runs it)
//
// DAMAGE names the damages to run ("1 bit", "4K zeros", ...); all by default.
// CASE ("code/zip -9/1st block/1": content, writer, damage, place) runs that
// one case and shows its pieces and where its recovered bytes go wrong.
// Every entry whose recovered bytes are more than 0.1% wrong is listed
// after the tables.
// With SALVAGE_SHARE_SCRATCH set, each plan is made again as a repair makes
// it, its bytes written to a scratch file while planned, and must come out
// the same.
//
// Content: text (licences and copyright files under /usr/share), source
// code (headers under /usr/include), binary (executables in /usr/bin),
// random bytes; each file 1 MiB, deflated by each writer found on PATH
// (Info-ZIP zip -1/-6/-9, Python's zipfile, 7zz, bsdtar, jar) and the
// entry's data taken from its archive. Damage at three places (25%, 50%,
// 75% into the compressed data) where it has a place. A byte is "right"
// when it is the original's at the original's offset; salvage's four kinds
// are shares of the original's size, and "wrong rec." is the share of
// bytes counted recovered that are not right (the claim that must hold).
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "deflate_blocks.h"
#include "salvage.h"
#include "zip_builder.h"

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
std::vector<std::string> joined(const fs::path& root, bool (*wanted)(const fs::path&),
                                std::size_t count) {
    std::vector<fs::path> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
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
        if (read_file(path, 4).substr(0, 4) ==
            "\x7f"
            "ELF") {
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
    state = status == Z_STREAM_END
                ? (out.size() == want ? DataState::crc_mismatch : DataState::size_mismatch)
            : status == Z_BUF_ERROR ? DataState::cut_off
                                    : DataState::bad_deflate;
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bytes salvage did not count recovered, by where they lie in the
// original against its damage: made from the damaged bits themselves; in a
// damaged block before or after the damage (the block cut at its start, its
// rest not picked up with its own codes); anywhere else (a resync found
// only blocks later, a piece nothing pins). Each but the first split into
// written as zeros or guessed, and decoded but unverified; last, bytes of
// decoded pieces that copy lost ones (lost or guessed too).
enum Cause {
    IN_DAMAGE,
    BEFORE_LOST,
    BEFORE_UNVERIFIED,
    AFTER_LOST,
    AFTER_UNVERIFIED,
    ELSEWHERE_LOST,
    ELSEWHERE_UNVERIFIED,
    COPIES,
    CAUSES
};
const char* const CAUSE_NAMES[CAUSES] = {"in dmg", "blk< L+G",  "blk< U",  "blk> L+G",
                                         "blk> U", "other L+G", "other U", "copies"};

struct Tally {
    double right = 0;
    double readers = 0;
    double kinds[4] = {};
    double wrong_recovered = 0;
    double causes[CAUSES] = {};  // shares of the bytes not counted recovered
    int corrected = 0;
    int cases = 0;
};

// How the pieces decoded after damage were placed, counted by case: with
// a piece between two gaps; every such piece recovered (its offset
// pinned); the last piece after a gap decoded against the bytes before it;
// a decoded piece whose bytes are mostly wrong at their offsets
// (misplaced); the lost bytes' copies filled in.
struct Placement {
    int cases = 0;
    int with_middle = 0;
    int middle_pinned = 0;
    int tail_with_history = 0;
    int misplaced = 0;
    int filled = 0;
};

void add_placement(Placement& into, const SalvagePlan& plan, const std::string& got,
                   const std::string& original) {
    ++into.cases;
    bool middle = false;
    bool pinned = true;
    bool misplaced = false;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        const SalvagePiece& piece = plan.pieces[i];
        if (piece.kind == SalvagePiece::Kind::zeros) {
            continue;
        }
        const bool after_gap = i > 0 && plan.pieces[i - 1].kind == SalvagePiece::Kind::zeros;
        if (after_gap && i + 1 < plan.pieces.size()) {
            middle = true;
            pinned = pinned && piece.decoded_as == ByteKind::recovered;
        }
        std::uint64_t right = 0;
        const std::uint64_t end = std::min<std::uint64_t>(piece.output_offset + piece.length,
                                                          std::min(got.size(), original.size()));
        for (std::uint64_t at = piece.output_offset; at < end; ++at) {
            right += got[at] == original[at] ? 1 : 0;
        }
        misplaced = misplaced || right * 2 < piece.length;
    }
    into.with_middle += middle ? 1 : 0;
    into.middle_pinned += middle && pinned ? 1 : 0;
    const bool tail_after_gap =
        plan.pieces.size() > 1 &&
        plan.pieces[plan.pieces.size() - 2].kind == SalvagePiece::Kind::zeros;
    into.tail_with_history += tail_after_gap && plan.pieces.back().known_history ? 1 : 0;
    into.misplaced += misplaced ? 1 : 0;
    into.filled += plan.bytes_guessed > 0 ? 1 : 0;
}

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
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "  %zu candidates in %.1f MB\n", found,
                 static_cast<double>(bytes.size()) / 1e6);
    return static_cast<double>(bytes.size()) / 1e6 / seconds;
}

unsigned u16(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t u32(const std::string& b, std::size_t at) {
    return u16(b, at) | u16(b, at + 2) << 16;
}

// The deflated data of the one entry of a ZIP file without a comment, from
// its central directory; empty if it is not deflated.
std::string entry_data(const std::string& zip) {
    if (zip.size() < 22) {
        return {};
    }
    const std::size_t end = zip.size() - 22;
    const std::size_t directory = u32(zip, end + 16);
    if (directory + 46 > zip.size() || u16(zip, directory + 10) != 8) {
        return {};
    }
    const std::uint32_t compressed = u32(zip, directory + 20);
    const std::size_t local = u32(zip, directory + 42);
    const std::size_t data = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    return zip.substr(data, compressed);
}

struct Writer {
    const char* name;
    const char* command;  // {zip} and {file} replaced; runs in the file's folder
};

const std::vector<Writer> WRITERS = {
    {"zip -1", "zip -q -1 {zip} f"},
    {"zip -6", "zip -q -6 {zip} f"},
    {"zip -9", "zip -q -9 {zip} f"},
    {"zipfile",
     "python3 -c \"import zipfile; z = zipfile.ZipFile('{zip}', 'w', "
     "zipfile.ZIP_DEFLATED); z.write('f'); z.close()\""},
    {"7zz", "7zz a -tzip -mm=Deflate {zip} f >/dev/null"},
    {"bsdtar", "bsdtar --format zip -cf {zip} f"},
    {"jar", "jar cfM {zip} f"},
};

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), value);
    }
    return text;
}

// The entry's data as writer deflates original; empty if the writer is
// missing or failed.
std::string deflated_by(const Writer& writer, const std::string& original, const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "f", std::ios::binary)
        .write(original.data(), static_cast<std::streamsize>(original.size()));
    const fs::path zip = folder / "out.zip";
    fs::remove(zip);
    const std::string command =
        "cd '" + folder.string() + "' && " + replaced(writer.command, "{zip}", zip.string());
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    return entry_data(read_file(zip, 64 << 20));
}

const std::vector<std::string> DAMAGES = {"1 bit",   "16 zeros",  "512 zeros", "4K zeros",
                                          "4K rnd",  "1st block", "2 regions", "cut",
                                          "16K gap", "16K twice"};

// The damaged data, and the compressed size recorded for it.
std::string damaged_copy(const std::string& stored, const std::string& damage, int place,
                         std::uint64_t& compressed_size) {
    std::string damaged = stored;
    const std::size_t at = stored.size() * static_cast<std::size_t>(1 + place) / 4;
    std::mt19937 garbage(static_cast<unsigned>(place + 7));
    const auto zero = [&](std::size_t from, std::size_t count) {
        damaged.replace(from, std::min(count, damaged.size() - from),
                        std::min(count, damaged.size() - from), '\0');
    };
    compressed_size = stored.size();
    if (damage == "1 bit") {
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (3 + place)));
    } else if (damage == "16 zeros") {
        zero(at, 16);
    } else if (damage == "512 zeros") {
        zero(at, 512);
    } else if (damage == "4K zeros") {
        zero(at, 4096);
    } else if (damage == "4K rnd") {
        for (std::size_t i = at; i < std::min(at + 4096, damaged.size()); ++i) {
            damaged[i] = static_cast<char>(garbage());
        }
    } else if (damage == "1st block") {
        zero(std::min<std::size_t>(200 + 1000 * static_cast<std::size_t>(place), stored.size() / 8),
             512);
    } else if (damage == "2 regions") {
        zero(stored.size() / 4, 512);
        zero(stored.size() * 3 / 5, 512);
    } else if (damage == "cut") {
        damaged.resize(at);
    } else if (damage == "16K gap") {
        // A resumed download that skipped 16 KiB: the next file's local
        // header and bytes fill the recorded size.
        damaged = stored.substr(0, at) + stored.substr(std::min(at + 16384, stored.size())) +
                  "PK\x03\x04";
        while (damaged.size() < stored.size()) {
            damaged += static_cast<char>(garbage());
        }
    } else {
        // 16 KiB written twice, in a streamed entry that ends at the next header.
        damaged = stored.substr(0, at + 16384) + stored.substr(at);
        compressed_size = damaged.size();
    }
    return damaged;
}

// Where the sound stream's output comes from: the compressed bit reached
// every few hundred bytes of output, and where each block starts.
struct StreamMap {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> points;  // bit, output before it
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;  // the same at block starts

    static std::uint64_t output_at(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& at,
                                   std::uint64_t bit) {
        const auto after =
            std::upper_bound(at.begin(), at.end(), std::make_pair(bit, std::uint64_t{UINT64_MAX}));
        return after == at.begin() ? 0 : std::prev(after)->second;
    }
    std::uint64_t output_at(std::uint64_t bit) const { return output_at(points, bit); }
    // The output of the block holding bit: [start, end).
    std::pair<std::uint64_t, std::uint64_t> block_around(std::uint64_t bit,
                                                         std::uint64_t size) const {
        const auto after = std::upper_bound(blocks.begin(), blocks.end(),
                                            std::make_pair(bit, std::uint64_t{UINT64_MAX}));
        const std::uint64_t from = after == blocks.begin() ? 0 : std::prev(after)->second;
        return {from, after == blocks.end() ? size : after->second};
    }
};

StreamMap stream_map(const std::string& stored) {
    const MemorySource source(stored);
    BitInflater inflater(source, 0, stored.size());
    inflater.start(0, {}, stored.size() * 8);
    StreamMap map;
    map.points.emplace_back(0, 0);
    map.blocks.emplace_back(0, 0);
    std::string buffer(256, '\0');
    for (;;) {
        std::size_t produced = 0;
        const auto event = inflater.next(buffer, produced);
        map.points.emplace_back(inflater.bit(), inflater.output());
        if (event == BitInflater::Event::block_end) {
            map.blocks.emplace_back(inflater.bit(), inflater.output());
        } else if (event != BitInflater::Event::output_full) {
            break;
        }
    }
    std::sort(map.points.begin(), map.points.end());
    return map;
}

// The damaged bytes of the sound data, [from, to) each (written twice:
// none missing, an empty span where the copy starts again).
std::vector<std::pair<std::size_t, std::size_t>> damaged_spans(std::size_t size,
                                                               const std::string& damage,
                                                               int place) {
    const std::size_t at = size * static_cast<std::size_t>(1 + place) / 4;
    const auto span = [&](std::size_t from, std::size_t count) {
        return std::make_pair(std::min(from, size), std::min(from + count, size));
    };
    if (damage == "1 bit") {
        return {span(at, 1)};
    }
    if (damage == "16 zeros") {
        return {span(at, 16)};
    }
    if (damage == "512 zeros") {
        return {span(at, 512)};
    }
    if (damage == "4K zeros" || damage == "4K rnd") {
        return {span(at, 4096)};
    }
    if (damage == "1st block") {
        return {span(std::min<std::size_t>(200 + 1000 * static_cast<std::size_t>(place), size / 8),
                     512)};
    }
    if (damage == "2 regions") {
        return {span(size / 4, 512), span(size * 3 / 5, 512)};
    }
    if (damage == "cut") {
        return {span(at, size)};
    }
    if (damage == "16K gap") {
        return {span(at, 16384)};
    }
    return {span(at, 0)};
}

void add_causes(double (&into)[CAUSES], const SalvagePlan& plan, const StreamMap& map,
                const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t size) {
    // Per byte: 0 recovered, 1 lost or guessed, 2 unverified, 3 a copy of
    // lost bytes.
    std::vector<unsigned char> kind(size, 1);
    for (const SalvagePiece& piece : plan.pieces) {
        if (piece.kind != SalvagePiece::Kind::zeros) {
            for (std::uint64_t i = piece.output_offset;
                 i < std::min<std::uint64_t>(piece.output_offset + piece.length, size); ++i) {
                kind[i] = piece.decoded_as == ByteKind::unverified ? 2 : 3;
            }
        }
    }
    for (const SalvageRange& range : plan.recovered_ranges) {
        for (std::uint64_t i = range.start; i < std::min<std::uint64_t>(range.end, size); ++i) {
            kind[i] = 0;
        }
    }
    // Per byte of the original: 0 elsewhere, 1 in a damaged block before
    // its damage, 2 in the damage, 3 in a damaged block after it.
    std::vector<unsigned char> where(size, 0);
    for (const auto& [from, to] : spans) {
        const std::uint64_t out_from = map.output_at(from * 8ull);
        const std::uint64_t out_to = std::max(out_from, map.output_at(to * 8ull));
        const std::uint64_t block_from = map.block_around(from * 8ull, size).first;
        const std::uint64_t block_to =
            map.block_around(std::max<std::uint64_t>(to, from + 1) * 8ull - 1, size).second;
        for (std::uint64_t i = block_from; i < std::min<std::uint64_t>(block_to, size); ++i) {
            where[i] = std::max<unsigned char>(where[i], i < out_from ? 1 : i < out_to ? 2 : 3);
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (kind[i] == 0) {
            continue;
        }
        const bool lost = kind[i] == 1;
        const Cause cause = kind[i] == 3    ? COPIES
                            : where[i] == 2 ? IN_DAMAGE
                            : where[i] == 1 ? (lost ? BEFORE_LOST : BEFORE_UNVERIFIED)
                            : where[i] == 3 ? (lost ? AFTER_LOST : AFTER_UNVERIFIED)
                                            : (lost ? ELSEWHERE_LOST : ELSEWHERE_UNVERIFIED);
        into[cause] += 1.0 / static_cast<double>(size);
    }
}

void print_row(const std::string& a, const std::string& b, const Tally& t) {
    const double n = t.cases;
    std::printf("%-8s %-10s %5d %7.1f%% %7.1f%% | %6.1f%% %6.1f%% %6.1f%% %6.1f%% | %7.3f%% %5d\n",
                a.c_str(), b.c_str(), t.cases, 100 * t.right / n, 100 * t.readers / n,
                100 * t.kinds[0] / n, 100 * t.kinds[1] / n, 100 * t.kinds[2] / n,
                100 * t.kinds[3] / n, 100 * t.wrong_recovered / n, t.corrected);
}

void add(Tally& into, const Tally& one) {
    into.right += one.right;
    into.readers += one.readers;
    for (int k = 0; k < 4; ++k) {
        into.kinds[k] += one.kinds[k];
    }
    into.wrong_recovered += one.wrong_recovered;
    for (int c = 0; c < CAUSES; ++c) {
        into.causes[c] += one.causes[c];
    }
    into.corrected += one.corrected;
    into.cases += one.cases;
}

const char* kind_name(ByteKind kind) {
    switch (kind) {
        case ByteKind::recovered:
            return "recovered";
        case ByteKind::guessed:
            return "guessed";
        case ByteKind::unverified:
            return "unverified";
        case ByteKind::lost:
            return "lost";
    }
    return "?";
}

// One case in detail: its pieces, and for each recovered range how many of
// its bytes are wrong and where the first is.
void show_case(const SalvagePlan& plan, const std::string& got, const std::string& original) {
    std::printf(
        "size %llu, recorded %zu, corrected %d, recovered %llu guessed %llu unverified "
        "%llu lost %llu\n",
        static_cast<unsigned long long>(plan.size), original.size(), plan.corrected ? 1 : 0,
        static_cast<unsigned long long>(plan.bytes_recovered),
        static_cast<unsigned long long>(plan.bytes_guessed),
        static_cast<unsigned long long>(plan.bytes_unverified),
        static_cast<unsigned long long>(plan.bytes_lost));
    for (const SalvagePiece& piece : plan.pieces) {
        std::printf("  piece at %llu, %llu bytes, %s %s, bits %llu..%llu header %lld%s\n",
                    static_cast<unsigned long long>(piece.output_offset),
                    static_cast<unsigned long long>(piece.length),
                    piece.kind == SalvagePiece::Kind::zeros ? "zeros" : "data",
                    kind_name(piece.decoded_as), static_cast<unsigned long long>(piece.input_bit),
                    static_cast<unsigned long long>(piece.input_end_bit),
                    piece.header_bit == NO_BIT ? -1LL : static_cast<long long>(piece.header_bit),
                    piece.known_history ? ", history known" : "");
    }
    std::size_t shown = 0;
    for (const SalvageRange& range : plan.recovered_ranges) {
        std::uint64_t wrong = 0;
        std::uint64_t first = NO_BIT;
        std::uint64_t last = 0;
        for (std::uint64_t i = range.start; i < range.end; ++i) {
            if (i >= original.size() || got[i] != original[i]) {
                ++wrong;
                first = std::min(first, i);
                last = i;
            }
        }
        if (wrong > 0 && shown++ < 40) {
            std::printf(
                "  recovered [%llu, %llu): %llu wrong, from %llu to %llu\n",
                static_cast<unsigned long long>(range.start),
                static_cast<unsigned long long>(range.end), static_cast<unsigned long long>(wrong),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
        }
    }
    std::printf("  %zu recovered ranges, %zu with wrong bytes\n", plan.recovered_ranges.size(),
                shown);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t per_kind = argc > 1 ? std::stoul(argv[1]) : 1;
    const bool one_case = argc > 2 && std::string(argv[2]).find('/') != std::string::npos;
    const std::string only = one_case ? argv[2] : "";
    const std::vector<std::string> damages =
        argc > 2 && !one_case ? std::vector<std::string>(argv + 2, argv + argc) : DAMAGES;
    std::vector<std::string> broken;
    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
        {"text", joined(
                     "/usr/share",
                     [](const fs::path& p) {
                         const std::string name = p.filename().string();
                         return name == "copyright" ||
                                p.parent_path().filename() == "common-licenses";
                     },
                     per_kind)},
        {"code",
         joined(
             "/usr/include", [](const fs::path& p) { return p.extension() == ".h"; }, per_kind)},
        {"binary", binaries(per_kind)},
        {"random", random_files(per_kind)},
    };
    const fs::path work =
        fs::temp_directory_path() / ("salvage_share." + std::to_string(::getpid()));
    std::map<std::pair<std::string, std::string>, Tally> by_damage;  // content, damage
    std::map<std::string, Tally> by_writer;
    std::map<std::string, Placement> placements;       // by damage
    std::map<std::string, std::vector<double>> costs;  // plan_salvage's time, in inflates
    const bool verbose = std::getenv("SALVAGE_SHARE_VERBOSE") != nullptr;
    // Each plan made again as a repair makes it, its bytes written to a
    // scratch file while planned: the same plan and the same bytes.
    const bool with_scratch = std::getenv("SALVAGE_SHARE_SCRATCH") != nullptr;
    std::size_t scratched = 0;  // plans whose scratch file held their bytes
    std::string compressed_text;
    std::string compressed_random;
    for (const auto& [kind, files] : kinds) {
        for (const std::string& original : files) {
            const std::uint32_t crc = static_cast<std::uint32_t>(
                crc32_z(0, reinterpret_cast<const Bytef*>(original.data()), original.size()));
            for (const Writer& writer : WRITERS) {
                const std::string stored = deflated_by(writer, original, work);
                if (stored.empty()) {
                    std::fprintf(stderr, "skipped %s: no deflated entry\n", writer.name);
                    continue;
                }
                const StreamMap map = stream_map(stored);
                if (kind == "text" || kind == "random") {
                    (kind == "random" ? compressed_random : compressed_text) += stored;
                }
                // One inflate of the sound entry, the unit salvage's time is
                // counted in (the best of three).
                double one_inflate = 1e9;
                for (int run = 0; run < 3; ++run) {
                    DataState sound{};
                    const auto start = std::chrono::steady_clock::now();
                    prefix(stored, sound, original.size());
                    one_inflate = std::min(one_inflate, seconds_since(start));
                }
                for (const std::string& damage : damages) {
                    const int places = damage == "2 regions" ? 1 : 3;
                    for (int place = 0; place < places; ++place) {
                        const std::string name =
                            kind + "/" + writer.name + "/" + damage + "/" + std::to_string(place);
                        if (!only.empty() && name != only) {
                            continue;
                        }
                        std::uint64_t compressed_size = 0;
                        const std::string damaged =
                            damaged_copy(stored, damage, place, compressed_size);
                        DataState state{};
                        const std::string readers = prefix(damaged, state, original.size());
                        // The check says "cut off" only where the file ends
                        // inside the data.
                        if (damage == "cut") {
                            state = DataState::cut_off;
                        } else if (state == DataState::cut_off) {
                            state = DataState::bad_deflate;
                        }
                        const MemorySource source(damaged);
                        Entry entry;
                        entry.method = 8;
                        entry.crc32 = crc;
                        entry.uncompressed_size = original.size();
                        entry.compressed_size = compressed_size;
                        const auto planning = std::chrono::steady_clock::now();
                        const SalvagePlan plan = plan_salvage(source, entry, state);
                        const double cost = seconds_since(planning) / one_inflate;
                        costs[damage].push_back(cost);
                        if (verbose) {
                            std::fprintf(stderr,
                                         "%s %s %s %d: state %d, %s, %.1f inflates, recovered "
                                         "%llu unverified %llu\n",
                                         kind.c_str(), writer.name, damage.c_str(), place,
                                         static_cast<int>(state),
                                         plan.corrected ? "corrected" : "not corrected", cost,
                                         static_cast<unsigned long long>(plan.bytes_recovered),
                                         static_cast<unsigned long long>(plan.bytes_unverified));
                        }
                        std::string got;
                        write_salvage(source, entry, plan,
                                      [&](std::string_view bytes) { got += bytes; });
                        if (got.size() != plan.size ||
                            crc32_z(0, reinterpret_cast<const Bytef*>(got.data()), got.size()) !=
                                plan.crc32) {
                            std::fprintf(stderr, "MISMATCH between plan and bytes: %s %s %s %d\n",
                                         kind.c_str(), writer.name, damage.c_str(), place);
                            return 1;
                        }
                        if (with_scratch) {
                            const fs::path beside = work / "copy.zip";
                            PlanAids aids;
                            aids.scratch_beside = &beside;
                            const SalvagePlan recorded = plan_salvage(source, entry, state, aids);
                            std::string held(static_cast<std::size_t>(recorded.size), '\0');
                            const std::size_t head = static_cast<std::size_t>(
                                recorded.rest ? recorded.rest_at : recorded.size);
                            if (recorded.scratch) {
                                recorded.scratch->read(0, held.data(), head);
                            }
                            if (recorded.rest) {
                                recorded.rest->read(0, held.data() + head, held.size() - head);
                            }
                            if (recorded.crc32 != plan.crc32 || recorded.size != plan.size ||
                                recorded.bytes_guessed != plan.bytes_guessed ||
                                recorded.bytes_recovered != plan.bytes_recovered ||
                                (recorded.scratch && held != got)) {
                                std::fprintf(stderr,
                                             "MISMATCH between scratch and playback: %s %s %s %d\n",
                                             kind.c_str(), writer.name, damage.c_str(), place);
                                return 1;
                            }
                            scratched += recorded.scratch ? 1 : 0;
                        }
                        std::uint64_t wrong = 0;
                        for (const SalvageRange& range : plan.recovered_ranges) {
                            for (std::uint64_t i = range.start; i < range.end; ++i) {
                                wrong += i >= original.size() || got[i] != original[i] ? 1 : 0;
                            }
                        }
                        const double size = static_cast<double>(original.size());
                        Tally one;
                        one.right = static_cast<double>(right_bytes(got, original)) / size;
                        one.readers = static_cast<double>(right_bytes(readers, original)) / size;
                        one.kinds[0] = static_cast<double>(plan.bytes_recovered) / size;
                        one.kinds[1] = static_cast<double>(plan.bytes_guessed) / size;
                        one.kinds[2] = static_cast<double>(plan.bytes_unverified) / size;
                        one.kinds[3] = static_cast<double>(plan.bytes_lost) / size;
                        one.wrong_recovered = static_cast<double>(wrong) / size;
                        add_causes(one.causes, plan, map,
                                   damaged_spans(stored.size(), damage, place), original.size());
                        one.corrected = plan.corrected ? 1 : 0;
                        one.cases = 1;
                        if (wrong * 1000 > original.size()) {
                            broken.push_back(name + ": " + std::to_string(wrong) +
                                             " wrong recovered bytes");
                        }
                        if (!only.empty()) {
                            show_case(plan, got, original);
                        }
                        add(by_damage[{kind, damage}], one);
                        add_placement(placements[damage], plan, got, original);
                        add(by_damage[{"all", damage}], one);
                        add(by_writer[writer.name], one);
                    }
                }
            }
        }
    }
    fs::remove_all(work);
    if (with_scratch) {
        std::printf("\nScratch files: %zu plans held their bytes in one, all as played back.\n",
                    scratched);
    }
    const char* header = "%-8s %-10s %5s %8s %8s | %7s %7s %7s %7s | %8s %5s\n";
    std::printf(header, "content", "damage", "cases", "right", "readers", "recov.", "guessed",
                "unverif.", "lost", "wrong rec.", "corr.");
    for (const std::string kind : {"text", "code", "binary", "random", "all"}) {
        Tally total;
        for (const std::string& damage : DAMAGES) {
            const auto found = by_damage.find({kind, damage});
            if (found != by_damage.end()) {
                print_row(kind, damage, found->second);
                add(total, found->second);
            }
        }
        if (total.cases > 0) {
            print_row(kind, "(all)", total);
        }
    }
    std::printf("\n");
    std::printf(header, "writer", "", "cases", "right", "readers", "recov.", "guessed", "unverif.",
                "lost", "wrong rec.", "corr.");
    for (const Writer& writer : WRITERS) {
        if (const auto found = by_writer.find(writer.name); found != by_writer.end()) {
            print_row(writer.name, "", found->second);
        }
    }
    std::printf(
        "\nbytes not counted recovered, by where they lie against the damage "
        "(L+G lost or guessed, U unverified)\n%-10s",
        "damage");
    for (const char* name : CAUSE_NAMES) {
        std::printf(" %9s", name);
    }
    std::printf("\n");
    for (const std::string& damage : DAMAGES) {
        if (const auto found = by_damage.find({"all", damage}); found != by_damage.end()) {
            std::printf("%-10s", damage.c_str());
            for (const double share : found->second.causes) {
                std::printf(" %8.1f%%", 100 * share / found->second.cases);
            }
            std::printf("\n");
        }
    }
    std::printf(
        "\nhow the pieces after damage were placed: cases with a piece between two gaps, those "
        "with every such piece pinned, with the last piece decoded against the bytes before it, "
        "with a piece mostly wrong at its offset, with copies of lost bytes filled in\n%-10s %6s "
        "%7s %7s %7s %9s %7s\n",
        "damage", "cases", "middle", "pinned", "tail h.", "misplaced", "filled");
    for (const std::string& damage : DAMAGES) {
        if (const auto found = placements.find(damage); found != placements.end()) {
            const Placement& p = found->second;
            std::printf("%-10s %6d %7d %7d %7d %9d %7d\n", damage.c_str(), p.cases, p.with_middle,
                        p.middle_pinned, p.tail_with_history, p.misplaced, p.filled);
        }
    }
    std::printf("\nplanning's time in inflates of the sound entry: median, max\n");
    for (const std::string& damage : DAMAGES) {
        if (auto found = costs.find(damage); found != costs.end()) {
            std::vector<double>& times = found->second;
            std::sort(times.begin(), times.end());
            std::printf("%-10s %7.1f %7.1f\n", damage.c_str(), times[times.size() / 2],
                        times.back());
        }
    }
    std::printf("\nentries whose recovered bytes are more than 0.1%% wrong: %zu\n", broken.size());
    for (const std::string& line : broken) {
        std::printf("  %s\n", line.c_str());
    }
    if (!only.empty()) {
        return 0;
    }
    std::printf(
        "\nblock search, one core: %.1f MB/s over deflated text, %.1f MB/s over deflated random "
        "bytes\n",
        search_speed(compressed_text), search_speed(compressed_random));
    return 0;
}

// Fuzz target for the local header scan and the rebuilt directory.
//
// Each input is taken as a whole damaged archive. It is scanned, the
// directory and end record are encoded as a repair would append them, and
// the result is checked by a parse of its own that shares nothing with the
// engine's code: the scan against a plain byte-by-byte reference scan, and
// data + directory + end record against the ZIP layout (APPNOTE 4.3.12,
// 4.3.16). Any broken invariant aborts, which libFuzzer reports as a crash.
//
// Built with ZIP_REPAIR_FUZZ_REPLAY, main() replays the files given on the
// command line (or every file of the folders given) instead, and also runs
// repair_zip on each through the file system, checking that it writes
// exactly the bytes checked here. CTest runs that over tests/fuzz_corpus.
//
// To fuzz (a crash reproducer belongs in tests/fuzz_corpus afterwards):
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DZIP_REPAIR_FUZZ=ON
//         -DZIP_REPAIR_WITH_GUI=OFF      (one command line)
//   cmake --build build-fuzz --target zip_repair_fuzz
//   mkdir -p /tmp/corpus && cp tests/fuzz_corpus/* /tmp/corpus/
//   build-fuzz/tests/zip_repair_fuzz -dict=tests/zip_repair_fuzz.dict /tmp/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zip_records.h"
#include "zip_repair.h"

namespace {

namespace zr = zip_repair::detail;

#define FUZZ_CHECK(condition)                                                         \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                             \
        }                                                                             \
    } while (false)

std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
    FUZZ_CHECK(at <= bytes.size() && bytes.size() - at >= static_cast<std::size_t>(width));
    std::uint32_t value = 0;
    for (int k = width - 1; k >= 0; --k) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    }
    return value;
}

bool local_sig_at(std::string_view bytes, std::size_t at) {
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, "PK\x03\x04", 4) == 0;
}

struct Found {
    std::vector<std::size_t> offsets;
    std::size_t skipped = 0;
};

// The scan as the format allows it to be done most simply: try every
// position, step over a usable entry by its recorded size.
Found reference_scan(std::string_view data) {
    Found found;
    std::size_t at = 0;
    while (at + 30 <= data.size()) {
        if (!local_sig_at(data, at)) {
            ++at;
            continue;
        }
        const std::uint64_t header_end =
            std::uint64_t{at} + 30 + le(data, at + 26, 2) + le(data, at + 28, 2);
        if (header_end > data.size()) {
            at += 4;
        } else if (le(data, at + 6, 2) & 8) {
            ++found.skipped;
            at = static_cast<std::size_t>(header_end);
        } else {
            found.offsets.push_back(at);
            const std::uint64_t next = header_end + le(data, at + 18, 4);
            if (next > data.size()) {
                break;
            }
            at = static_cast<std::size_t>(next);
        }
    }
    return found;
}

// Checks one central header against the local header it points at; returns
// the position after it.
std::size_t check_central_header(std::string_view out, std::size_t at, std::string_view data) {
    FUZZ_CHECK(out.compare(at, 4, "PK\x01\x02", 4) == 0);
    FUZZ_CHECK(le(out, at + 4, 2) == 0x0314);  // version made by: UNIX, 2.0
    const std::uint32_t offset = le(out, at + 42, 4);
    FUZZ_CHECK(local_sig_at(data, offset));
    FUZZ_CHECK((le(data, offset + 6, 2) & 8) == 0);
    // version needed, flags, method, time, date, CRC, both sizes, name and
    // extra lengths: the local header's 22 bytes from offset 4, in the same order.
    FUZZ_CHECK(out.compare(at + 6, 22, data.substr(offset + 4, 22)) == 0);
    FUZZ_CHECK(le(out, at + 32, 2) == 0);  // comment length
    FUZZ_CHECK(le(out, at + 34, 2) == 0);  // disk number start
    FUZZ_CHECK(le(out, at + 36, 2) == 0);  // internal attributes
    FUZZ_CHECK(le(out, at + 38, 4) == 0);  // external attributes
    const std::size_t n = le(out, at + 28, 2);
    const std::size_t m = le(out, at + 30, 2);
    FUZZ_CHECK(out.compare(at + 46, n + m, data.substr(offset + 30, n + m)) == 0);
    return at + 46 + n + m;
}

// Checks a repaired archive: data unchanged, then one central header per
// expected offset, then the end record, and nothing else.
void check_repaired(std::string_view out, std::string_view data,
                    const std::vector<std::size_t>& offsets) {
    FUZZ_CHECK(out.size() >= data.size() + 22);
    FUZZ_CHECK(out.substr(0, data.size()) == data);
    const std::size_t eocd = out.size() - 22;
    FUZZ_CHECK(out.compare(eocd, 4, "PK\x05\x06", 4) == 0);
    FUZZ_CHECK(le(out, eocd + 4, 2) == 0 && le(out, eocd + 6, 2) == 0);
    FUZZ_CHECK(le(out, eocd + 8, 2) == offsets.size());
    FUZZ_CHECK(le(out, eocd + 10, 2) == offsets.size());
    FUZZ_CHECK(le(out, eocd + 12, 4) == eocd - data.size());
    FUZZ_CHECK(le(out, eocd + 16, 4) == data.size());
    FUZZ_CHECK(le(out, eocd + 20, 2) == 0);
    std::size_t at = data.size();
    for (const std::size_t offset : offsets) {
        FUZZ_CHECK(at < eocd && le(out, at + 42, 4) == offset);
        at = check_central_header(out, at, data);
    }
    FUZZ_CHECK(at == eocd);
}

// What a repair of data writes: the bytes checked above. Empty when there is
// nothing to repair or a value does not fit the non-ZIP64 records.
std::string repaired_bytes(std::string_view data, const zr::LocalScan& scan) {
    if (scan.entries.empty()) {
        return {};
    }
    std::string out(data);
    try {
        const std::string directory = zr::_build_central_directory(scan.entries);
        out += directory;
        out += zr::_build_end_record(scan.entries.size(), directory.size(), data.size());
    } catch (const zip_repair::ZipRepairError&) {
        // Only for more entries than 16-bit counts hold, or a file of 4 GiB.
        FUZZ_CHECK(scan.entries.size() > 0xFFFF || data.size() > 0xFFFFFFFFu);
        return {};
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const zr::LocalScan scan = zr::_find_local_entries(data);

    const Found expected = reference_scan(data);
    FUZZ_CHECK(scan.skipped == expected.skipped);
    FUZZ_CHECK(scan.entries.size() == expected.offsets.size());
    std::size_t directory_size = 0;
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        const zr::Entry& entry = scan.entries[k];
        FUZZ_CHECK(entry.offset == expected.offsets[k]);
        FUZZ_CHECK(entry.name.size() == le(data, entry.offset + 26, 2));
        FUZZ_CHECK(entry.extra.size() == le(data, entry.offset + 28, 2));
        FUZZ_CHECK(entry.compressed_size == le(data, entry.offset + 18, 4));
        directory_size += 46 + entry.name.size() + entry.extra.size();
    }

    const std::string out = repaired_bytes(data, scan);
    if (!out.empty()) {
        FUZZ_CHECK(out.size() == data.size() + directory_size + 22);
        check_repaired(out, data, expected.offsets);
    }
    return 0;
}

#ifdef ZIP_REPAIR_FUZZ_REPLAY

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    FUZZ_CHECK(in.good());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same input through repair_zip and the file system must give exactly
// the checked bytes.
void check_through_files(const fs::path& work, const std::string& data) {
    const fs::path input = work / "input.zip";
    const fs::path output = work / "out" / "repaired.zip";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        FUZZ_CHECK(out.good());
    }
    const zr::LocalScan scan = zr::_find_local_entries(data);
    const std::string expected = repaired_bytes(data, scan);
    const zip_repair::RepairResult result = zip_repair::repair_zip(input, output);
    FUZZ_CHECK(result.repaired == !expected.empty());
    FUZZ_CHECK(result.entries_found == (expected.empty() ? 0 : scan.entries.size()));
    FUZZ_CHECK(result.entries_skipped == scan.skipped);
    FUZZ_CHECK(!result.notes.empty());
    if (result.repaired) {
        FUZZ_CHECK(read_file(output) == expected);
        fs::remove(output);
    } else {
        FUZZ_CHECK(!fs::exists(output));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int k = 1; k < argc; ++k) {
        if (fs::is_directory(argv[k])) {
            for (const auto& item : fs::directory_iterator(argv[k])) {
                if (item.is_regular_file()) {
                    inputs.push_back(item.path());
                }
            }
        } else {
            inputs.emplace_back(argv[k]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...  (no inputs found)\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::temp_directory_path() /
                          ("zip_repair_fuzz_replay_" + std::to_string(std::random_device{}()));
    fs::create_directories(work);
    for (const fs::path& path : inputs) {
        std::printf("%s\n", path.filename().string().c_str());
        const std::string data = read_file(path);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        check_through_files(work, data);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::printf("Replayed %zu input(s); all checks held.\n", inputs.size());
    return 0;
}

#endif

// Fuzz target for the local header scan, the rebuilt directory, the data
// check and salvage, with descriptor recovery off and on, over one file and
// over a set's parts with bytes missing between them.
//
// Each input is taken as a whole damaged archive. It is scanned, the
// directory and end record are encoded as a repair would append them, and
// the result is checked by a parse of its own that shares nothing with the
// engine's code: the scan against a plain byte-by-byte reference scan, and
// data + directory + end record against the ZIP layout (APPNOTE 4.3.12,
// 4.3.16). With salvage, every rewritten entry's new local header must
// agree with its record and its stored data give the CRC-32 both record,
// which is what a reader such as Python's zipfile checks on extraction.
// Any broken invariant aborts, which libFuzzer reports as a crash.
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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "archive_window.h"
#include "data_check.h"
#include "method_salvage.h"
#include "salvage_rewrite.h"
#include "zip_records.h"
#include "zip_repair.h"
#include "zip_scan.h"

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

struct Expected {
    std::size_t offset = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    bool sizes_from_zip64 = false;
};

struct Found {
    std::vector<Expected> entries;
    std::size_t skipped = 0;
    std::vector<std::size_t> skipped_at;  // the skipped headers' offsets
};

std::uint64_t le64(std::string_view bytes, std::size_t at) {
    return le(bytes, at, 4) | std::uint64_t{le(bytes, at + 4, 4)} << 32;
}

// The data of the first ZIP64 block (header ID 1) of an extra field, walked
// as far as its blocks are whole; found false when there is none.
bool zip64_block(std::string_view extra, std::string_view& data) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::size_t length = le(extra, at + 2, 2);
        if (at + 4 + length > extra.size()) {
            break;
        }
        if (le(extra, at, 2) == 1) {
            data = extra.substr(at + 4, length);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

// The extra field without its whole ZIP64 blocks.
std::string without_zip64(std::string_view extra) {
    std::string kept;
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::size_t length = le(extra, at + 2, 2);
        if (at + 4 + length > extra.size()) {
            break;
        }
        if (le(extra, at, 2) != 1) {
            kept.append(extra.substr(at, 4 + length));
        }
        at += 4 + length;
    }
    return kept.append(extra.substr(at));
}

// The extra field up to a block that runs past its end; less than a block
// header's 4 bytes after the last whole block stays.
std::string_view well_formed(std::string_view extra) {
    std::size_t at = 0;
    while (at + 4 <= extra.size() && at + 4 + le(extra, at + 2, 2) <= extra.size()) {
        at += 4 + le(extra, at + 2, 2);
    }
    return extra.size() - at >= 4 ? extra.substr(0, at) : extra;
}

bool record_sig_at(std::string_view bytes, std::size_t at) {
    if (at + 4 > bytes.size() || bytes.compare(at, 2, "PK") != 0) {
        return false;
    }
    const std::string_view pair = bytes.substr(at + 2, 2);
    return pair == std::string_view("\x03\x04", 2) || pair == std::string_view("\x01\x02", 2) ||
           pair == std::string_view("\x05\x06", 2);
}

// The descriptor that ends data starting at start, tried at every position.
bool reference_descriptor(std::string_view data, std::size_t start, bool zip64, Expected& entry,
                          std::size_t& end) {
    const std::size_t plain = zip64 ? 20 : 12;
    const auto size = [&](std::size_t at) { return zip64 ? le64(data, at) : le(data, at, 4); };
    for (std::size_t p = start; p + plain <= data.size(); ++p) {
        std::size_t fields = 4;
        if (p + plain + 4 <= data.size() && data.compare(p, 4, "PK\x07\x08", 4) == 0 &&
            size(p + 8) == p - start) {
        } else if (size(p + 4) == p - start &&
                   (p + plain == data.size() || record_sig_at(data, p + plain))) {
            fields = 0;
        } else {
            continue;
        }
        entry.crc32 = le(data, p + fields, 4);
        entry.compressed_size = p - start;
        entry.uncompressed_size = size(p + fields + (zip64 ? 12 : 8));
        end = p + fields + plain;
        return true;
    }
    return false;
}

// The first whole local header at or after from, or the data's end.
std::size_t next_whole_header(std::string_view data, std::size_t from) {
    for (std::size_t at = from; at + 30 <= data.size(); ++at) {
        if (local_sig_at(data, at) &&
            at + 30 + le(data, at + 26, 2) + le(data, at + 28, 2) <= data.size()) {
            return at;
        }
    }
    return data.size();
}

// The scan as the format allows it to be done most simply: try every
// position, step over a usable entry by its recorded size. With keep, a
// plain stored or deflated streamed entry without its descriptor ends at the
// next whole header.
Found reference_scan(std::string_view data, bool recover, bool keep = false) {
    Found found;
    std::size_t at = 0;
    while (at + 30 <= data.size()) {
        if (!local_sig_at(data, at)) {
            ++at;
            continue;
        }
        const std::size_t name_length = le(data, at + 26, 2);
        const std::uint64_t header_end = std::uint64_t{at} + 30 + name_length + le(data, at + 28, 2);
        if (header_end > data.size()) {
            at += 4;
            continue;
        }
        const std::string_view extra = data.substr(at + 30 + name_length, header_end - at - 30 - name_length);
        std::string_view zip64;
        const bool has_zip64 = zip64_block(extra, zip64);
        Expected entry;
        entry.offset = at;
        if (le(data, at + 6, 2) & 8) {
            std::size_t end = 0;
            const std::uint32_t method = le(data, at + 8, 2);
            const bool plain = (le(data, at + 6, 2) & 1) == 0 && (method == 0 || method == 8);
            if (recover && keep && plain &&
                !reference_descriptor(data, header_end, has_zip64, entry, end)) {
                end = next_whole_header(data, static_cast<std::size_t>(header_end));
                entry.compressed_size = end - header_end;  // CRC-32 and size unknown: 0
                found.entries.push_back(entry);
                at = end;
                continue;
            }
            if (!recover || !reference_descriptor(data, header_end, has_zip64, entry, end)) {
                ++found.skipped;
                found.skipped_at.push_back(at);
                at = static_cast<std::size_t>(header_end);
                continue;
            }
            entry.sizes_from_zip64 = has_zip64;  // by way of the 64-bit descriptor
            found.entries.push_back(entry);
            at = end;
            continue;
        }
        entry.crc32 = le(data, at + 14, 4);
        entry.compressed_size = le(data, at + 18, 4);
        entry.uncompressed_size = le(data, at + 22, 4);
        const bool big_u = entry.uncompressed_size == 0xFFFFFFFF;
        const bool big_c = entry.compressed_size == 0xFFFFFFFF;
        if ((big_u || big_c) && has_zip64 && zip64.size() >= 8u * (big_u + big_c)) {
            if (big_u) entry.uncompressed_size = le64(zip64, 0);
            if (big_c) entry.compressed_size = le64(zip64, big_u ? 8 : 0);
            entry.sizes_from_zip64 = true;
        }
        found.entries.push_back(entry);
        if (entry.compressed_size > data.size() - header_end) {
            break;
        }
        at = static_cast<std::size_t>(header_end + entry.compressed_size);
    }
    return found;
}

// Checks one central header against the local header it points at; returns
// the position after it.
std::size_t check_central_header(std::string_view out, std::size_t at, std::string_view data,
                                 const Expected& expected) {
    FUZZ_CHECK(out.compare(at, 4, "PK\x01\x02", 4) == 0);
    FUZZ_CHECK(le(out, at + 4, 2) == 0x0314);  // version made by: UNIX, 2.0
    const std::size_t offset = expected.offset;
    FUZZ_CHECK(le(out, at + 42, 4) == offset);  // inputs here stay far below 4 GiB
    FUZZ_CHECK(local_sig_at(data, offset));
    const bool big_u = expected.uncompressed_size >= 0xFFFFFFFF;
    const bool big_c = expected.compressed_size >= 0xFFFFFFFF;
    const std::uint32_t version = le(data, offset + 4, 2);
    FUZZ_CHECK(le(out, at + 6, 2) == (big_u || big_c ? std::max<std::uint32_t>(version, 45) : version));
    // flags, method, time and date as in the local header
    FUZZ_CHECK(out.compare(at + 8, 8, data.substr(offset + 6, 8)) == 0);
    FUZZ_CHECK(le(out, at + 16, 4) == expected.crc32);
    FUZZ_CHECK(le(out, at + 20, 4) == (big_c ? 0xFFFFFFFF : expected.compressed_size));
    FUZZ_CHECK(le(out, at + 24, 4) == (big_u ? 0xFFFFFFFF : expected.uncompressed_size));
    FUZZ_CHECK(le(out, at + 32, 2) == 0);  // comment length
    FUZZ_CHECK(le(out, at + 34, 2) == 0);  // disk number start
    FUZZ_CHECK(le(out, at + 36, 2) == 0);  // internal attributes
    FUZZ_CHECK(le(out, at + 38, 4) == 0);  // external attributes
    const std::size_t n = le(out, at + 28, 2);
    const std::size_t m = le(out, at + 30, 2);
    FUZZ_CHECK(n == le(data, offset + 26, 2));
    FUZZ_CHECK(out.compare(at + 46, n, data.substr(offset + 30, n)) == 0);
    const std::string_view local_extra =
        well_formed(data.substr(offset + 30 + n, le(data, offset + 28, 2)));
    std::string extra;
    if (big_u || big_c) {
        std::string values;
        for (const std::uint64_t value : {expected.uncompressed_size, expected.compressed_size}) {
            if (value >= 0xFFFFFFFF) {
                for (int k = 0; k < 8; ++k) values.push_back(static_cast<char>(value >> (8 * k)));
            }
        }
        extra = std::string("\x01\x00", 2) + static_cast<char>(values.size()) + '\0' + values;
    }
    extra += big_u || big_c || expected.sizes_from_zip64 ? without_zip64(local_extra)
                                                          : std::string(local_extra);
    FUZZ_CHECK(m == extra.size());
    FUZZ_CHECK(out.compare(at + 46 + n, m, extra) == 0);
    return at + 46 + n + m;
}

// Checks the central header of an entry salvage rewrote against its new
// local header at local, which must follow the one before it directly, and
// its stored data; returns the position after the central header. The
// inputs here stay far below 4 GiB, so no ZIP64 field is due.
std::size_t check_salvaged_header(std::string_view out, std::size_t at, std::string_view data,
                                  const Expected& original, std::size_t& local) {
    FUZZ_CHECK(out.compare(at, 4, "PK\x01\x02", 4) == 0);
    FUZZ_CHECK(le(out, at + 42, 4) == local);
    FUZZ_CHECK(out.compare(local, 4, "PK\x03\x04", 4) == 0);
    FUZZ_CHECK(le(out, at + 6, 2) == 10 && le(out, local + 4, 2) == 10);  // version needed
    const std::size_t old = original.offset;
    FUZZ_CHECK(le(out, local + 6, 2) == (le(data, old + 6, 2) & 0x800));  // bit 11 alone kept
    FUZZ_CHECK(le(out, local + 8, 2) == 0);  // stored
    FUZZ_CHECK(out.compare(local + 10, 4, data.substr(old + 10, 4)) == 0);  // time and date
    // Flags, method, time, date, CRC-32 and both sizes as in the header.
    FUZZ_CHECK(out.compare(at + 8, 20, out.substr(local + 6, 20)) == 0);
    const std::uint32_t size = le(out, local + 18, 4);
    FUZZ_CHECK(le(out, local + 22, 4) == size);
    const std::size_t n = le(data, old + 26, 2);
    const std::string extra =
        without_zip64(well_formed(data.substr(old + 30 + n, le(data, old + 28, 2))));
    FUZZ_CHECK(le(out, at + 28, 2) == n && le(out, local + 26, 2) == n);
    FUZZ_CHECK(le(out, at + 30, 2) == extra.size() && le(out, local + 28, 2) == extra.size());
    FUZZ_CHECK(out.compare(at + 46, n, data.substr(old + 30, n)) == 0);
    FUZZ_CHECK(out.compare(local + 30, n, data.substr(old + 30, n)) == 0);
    FUZZ_CHECK(out.compare(at + 46 + n, extra.size(), extra) == 0);
    FUZZ_CHECK(out.compare(local + 30 + n, extra.size(), extra) == 0);
    const std::size_t data_start = local + 30 + n + extra.size();
    FUZZ_CHECK(data_start + size <= out.size());
    const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + data_start);
    FUZZ_CHECK(crc32_z(crc32_z(0, nullptr, 0), bytes, size) == le(out, local + 14, 4));
    local = data_start + size;
    return at + 46 + n + extra.size();
}

// Checks a repaired archive: data unchanged, then the entries salvage
// rewrote (rewritten[k] for entry k), one after the other, then one central
// header per expected entry, then the end record, and nothing else.
void check_repaired(std::string_view out, std::string_view data, const Found& expected,
                    const std::vector<bool>& rewritten = {}) {
    const std::size_t count = expected.entries.size();
    FUZZ_CHECK(out.size() >= data.size() + 22);
    FUZZ_CHECK(out.substr(0, data.size()) == data);
    const std::size_t eocd = out.size() - 22;
    FUZZ_CHECK(out.compare(eocd, 4, "PK\x05\x06", 4) == 0);
    FUZZ_CHECK(le(out, eocd + 4, 2) == 0 && le(out, eocd + 6, 2) == 0);
    FUZZ_CHECK(le(out, eocd + 8, 2) == count);
    FUZZ_CHECK(le(out, eocd + 10, 2) == count);
    const std::size_t directory = le(out, eocd + 16, 4);
    FUZZ_CHECK(le(out, eocd + 12, 4) == eocd - directory);
    FUZZ_CHECK(le(out, eocd + 20, 2) == 0);
    std::size_t at = directory;
    std::size_t local = data.size();
    for (std::size_t k = 0; k < count; ++k) {
        FUZZ_CHECK(at < eocd);
        at = !rewritten.empty() && rewritten[k]
                 ? check_salvaged_header(out, at, data, expected.entries[k], local)
                 : check_central_header(out, at, data, expected.entries[k]);
    }
    FUZZ_CHECK(at == eocd);
    FUZZ_CHECK(local == directory);
}

// What a repair of data writes: the bytes checked above, with the entries
// that plans rewrite (none if empty). Empty when there is nothing to repair
// or a value does not fit its record.
std::string repaired_bytes(std::string_view data, const zr::LocalScan& scan,
                           const std::vector<zr::SalvagePlan>& plans = {}) {
    if (scan.entries.empty()) {
        return {};
    }
    std::string out(data);
    try {
        std::uint64_t end = data.size();
        std::vector<zr::Entry> listed = scan.entries;
        zr::RecordText rewritten_text;
        const bool salvaged = std::any_of(plans.begin(), plans.end(),
                                          [](const zr::SalvagePlan& plan) { return plan.rewritten; });
        if (salvaged) {
            listed = zr::rewritten_entries(scan.entries, plans, data.size(), end, rewritten_text);
        }
        const std::string directory = zr::_build_central_directory(listed);
        if (salvaged) {
            const zr::MemorySource source(data);
            zr::write_rewritten(source, scan.entries, listed, plans,
                                [&out](std::string_view bytes) { out += bytes; }, "fuzz input");
        }
        FUZZ_CHECK(out.size() == end);
        out += directory;
        out += zr::_build_end_record(listed.size(), directory.size(), end);
    } catch (const zip_repair::ZipRepairError&) {
        // Only for an extra field with no room left for a ZIP64 field.
        bool full = false;
        for (const zr::Entry& entry : scan.entries) {
            full |= entry.extra().size() > 65535 - 20;
        }
        FUZZ_CHECK(full);
        return {};
    }
    return out;
}

// The salvage's plans for the damaged entries of scan, and the copy that
// rewrites them, checked.
std::vector<zr::SalvagePlan> check_salvage(std::string_view data, const zr::LocalScan& scan,
                                           const Found& expected,
                                           const std::vector<zr::DataState>& states) {
    const zr::MemorySource source(data);
    const std::vector<zr::SalvagePlan> plans = zr::plan_salvages(source, scan.entries, states, 1);
    std::vector<bool> rewritten;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        const zr::Entry& entry = scan.entries[k];
        const bool damaged = states[k] != zr::DataState::intact && states[k] != zr::DataState::unchecked;
        const bool plain = (entry.flags & 1) == 0 && (entry.method == 0 || entry.method == 8);
        const bool other = zr::salvaged_by_method(entry);
        FUZZ_CHECK(plans[k].rewritten == (damaged && (plain || other)));
        FUZZ_CHECK(plans[k].bytes_recovered + plans[k].bytes_guessed + plans[k].bytes_unverified +
                       plans[k].bytes_lost ==
                   plans[k].size);
        // Deflate gives at most 1,032 bytes a byte: anything beyond comes
        // from trusting a recorded size, which a hostile header makes as
        // large as it likes, and would cost time no multiple of the data's.
        // The other methods' salvage stops at the recorded size.
        const std::uint64_t available =
            std::min<std::uint64_t>(entry.compressed_size, data.size() - entry.data_offset);
        FUZZ_CHECK(plans[k].size <= (other ? entry.uncompressed_size : 1032 * (available + 1)));
        FUZZ_CHECK(!plans[k].corrected || (plans[k].size == entry.uncompressed_size &&
                                           plans[k].crc32 == entry.crc32 &&
                                           !entry.descriptor_missing));
        rewritten.push_back(plans[k].rewritten);
    }
    const std::string out = repaired_bytes(data, scan, plans);
    if (!out.empty()) {
        check_repaired(out, data, expected, rewritten);
    }
    return plans;
}

void check_scan(std::string_view data, bool recover, bool salvage = false) {
    const zr::LocalScan scan = zr::_find_local_entries(data, recover, salvage);
    const Found expected = reference_scan(data, recover, salvage);
    // The headers left out are told, each with its name and why; telling
    // them changes nothing else.
    const zr::MemorySource bytes(data);
    zr::Window window(bytes);
    std::vector<zr::LeftOutHeader> left_out;
    const zr::LocalScan told = zr::_find_local_entries(window, recover, {}, salvage, &left_out);
    FUZZ_CHECK(told.entries.size() == scan.entries.size() && told.skipped == scan.skipped);
    FUZZ_CHECK(left_out.size() == expected.skipped_at.size());
    for (std::size_t k = 0; k < left_out.size(); ++k) {
        const zr::LeftOutHeader& header = left_out[k];
        FUZZ_CHECK(header.offset == expected.skipped_at[k]);
        FUZZ_CHECK(header.name == data.substr(header.offset + 30, le(data, header.offset + 26, 2)));
        FUZZ_CHECK((header.why == zr::LeftOutHeader::Why::descriptor_missing) == recover);
    }
    FUZZ_CHECK(scan.skipped == expected.skipped);
    FUZZ_CHECK(scan.signature_found == (data.find(std::string_view("PK\x03\x04", 4)) != data.npos));
    FUZZ_CHECK(scan.entries.size() == expected.entries.size());
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        const zr::Entry& entry = scan.entries[k];
        const Expected& want = expected.entries[k];
        FUZZ_CHECK(entry.offset == want.offset);
        FUZZ_CHECK(entry.name().size() == le(data, entry.offset + 26, 2));
        FUZZ_CHECK(entry.extra().size() == le(data, entry.offset + 28, 2));
        FUZZ_CHECK(entry.crc32 == want.crc32);
        FUZZ_CHECK(entry.compressed_size == want.compressed_size);
        FUZZ_CHECK(entry.uncompressed_size == want.uncompressed_size);
    }
    if (!salvage) {
        const std::string out = repaired_bytes(data, scan);
        if (!out.empty()) {
            check_repaired(out, data, expected);
        }
    }
    // The data check never fails on any data, and gives each entry one state.
    const zr::MemorySource source(data);
    const std::vector<zr::DataState> states = zr::check_entries(source, scan.entries, 1);
    FUZZ_CHECK(states.size() == scan.entries.size());
    for (std::size_t k = 0; k < states.size(); ++k) {
        const zr::Entry& entry = scan.entries[k];
        const bool cut = entry.descriptor_missing ||
                         entry.compressed_size > data.size() - entry.data_offset;
        FUZZ_CHECK(cut == (states[k] == zr::DataState::cut_off));
    }
    if (salvage) {
        check_salvage(data, scan, expected, states);
    }
}

// The scan over a set's parts: the data cut at up to two breaks that its
// last bytes choose, as if the bytes between parts were missing there. Each
// stretch must scan as a file of its own would, an entry whose data runs
// into a break kept apart; salvage takes those in again in file order and
// plans them from the bytes before their break alone.
void check_stretches(std::string_view data, bool recover, bool salvage) {
    if (data.size() < 8) {
        return;
    }
    std::vector<std::uint64_t> breaks;
    for (const std::size_t from : {data.size() - 2, data.size() - 1}) {
        const std::uint64_t at =
            std::uint64_t{static_cast<unsigned char>(data[from])} * data.size() / 256;
        if (at > 0 && (breaks.empty() || breaks.back() < at)) {
            breaks.push_back(at);
        }
    }
    const zr::MemorySource source(data);
    zr::InputScan scanned = zr::scan_stretches(source, breaks, {recover, salvage, salvage});
    std::size_t placed = 0;
    std::size_t kept_apart = 0;
    std::size_t skipped = 0;
    std::uint64_t start = 0;
    for (std::size_t k = 0; k <= breaks.size(); ++k) {
        const bool last = k == breaks.size();
        const std::uint64_t end = last ? data.size() : breaks[k];
        const std::string_view stretch = data.substr(start, end - start);
        const Found expected = reference_scan(stretch, recover, salvage);
        skipped += expected.skipped;
        for (const Expected& want : expected.entries) {
            const std::size_t data_start =
                want.offset + 30 + le(stretch, want.offset + 26, 2) + le(stretch, want.offset + 28, 2);
            const bool into_break = !last && want.compressed_size > stretch.size() - data_start;
            const std::vector<zr::Entry>& list =
                into_break ? scanned.into_breaks : scanned.scan.entries;
            std::size_t& taken = into_break ? kept_apart : placed;
            FUZZ_CHECK(taken < list.size());
            const zr::Entry& entry = list[taken++];
            FUZZ_CHECK(entry.offset == start + want.offset);
            FUZZ_CHECK(entry.data_offset == start + data_start);
            FUZZ_CHECK(entry.compressed_size == want.compressed_size);
            FUZZ_CHECK(entry.uncompressed_size == want.uncompressed_size);
            FUZZ_CHECK(entry.into_missing_part == into_break);
        }
        start = end;
    }
    FUZZ_CHECK(placed == scanned.scan.entries.size());
    FUZZ_CHECK(kept_apart == scanned.into_breaks.size());
    FUZZ_CHECK(skipped == scanned.scan.skipped);
    if (!salvage) {
        return;
    }
    const std::vector<std::size_t> places = zr::take_in_breaks(scanned);
    const std::vector<zr::Entry>& entries = scanned.scan.entries;
    FUZZ_CHECK(entries.size() == placed + kept_apart && places.size() == kept_apart);
    for (std::size_t k = 1; k < entries.size(); ++k) {
        FUZZ_CHECK(entries[k - 1].offset < entries[k].offset);
    }
    for (const std::size_t place : places) {
        FUZZ_CHECK(place < entries.size() && entries[place].into_missing_part);
    }
    const std::vector<zr::DataState> states = zr::check_entries(source, entries, 1);
    const std::vector<zr::SalvagePlan> plans =
        zr::plan_salvages_in_parts(source, breaks, entries, states, places);
    FUZZ_CHECK(plans.size() == entries.size());
    for (const std::size_t place : places) {
        const zr::Entry& entry = entries[place];
        const bool plain = (entry.flags & 1) == 0 && (entry.method == 0 || entry.method == 8);
        const bool other = zr::salvaged_by_method(entry);
        FUZZ_CHECK(plans[place].rewritten == (plain || other));
        const zr::SalvagePlan& plan = plans[place];
        FUZZ_CHECK(plan.bytes_recovered + plan.bytes_guessed + plan.bytes_unverified +
                       plan.bytes_lost ==
                   plan.size);
        // Only the bytes before the entry's break are read.
        const std::uint64_t end = *std::upper_bound(breaks.begin(), breaks.end(), entry.offset);
        FUZZ_CHECK(plans[place].size <=
                   (other ? entry.uncompressed_size : 1032 * (end - entry.data_offset + 1)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    check_scan(data, false);
    check_scan(data, true);
    check_scan(data, true, true);
    check_stretches(data, false, false);
    check_stretches(data, true, true);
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
    for (const int options_on : {0, 1, 2}) {
        const bool salvage = options_on == 2;
        const zr::LocalScan scan = zr::_find_local_entries(data, options_on > 0, salvage);
        std::vector<zr::SalvagePlan> plans;
        if (salvage) {
            const zr::MemorySource source(data);
            plans = zr::plan_salvages(source, scan.entries, zr::check_entries(source, scan.entries));
        }
        const std::string expected = repaired_bytes(data, scan, plans);
        const zip_repair::RepairResult result = zip_repair::repair_zip(
            input, output, {}, {options_on > 0, options_on == 1, salvage});
        FUZZ_CHECK(result.repaired == !expected.empty());
        FUZZ_CHECK(result.entries_found == (expected.empty() ? 0 : scan.entries.size()));
        FUZZ_CHECK(result.entries_skipped == scan.skipped);
        FUZZ_CHECK(!result.notes.empty());
        FUZZ_CHECK(result.note_kinds.size() == result.notes.size());
        FUZZ_CHECK(result.note_kinds.front() == zip_repair::NoteKind::summary);
        FUZZ_CHECK((result.verdict == zip_repair::Verdict::not_repaired) == !result.repaired);
        if (result.repaired && options_on > 0) {
            FUZZ_CHECK(result.entries_intact + result.entries_unchecked +
                           result.damaged_names.size() ==
                       result.entries_found);
            FUZZ_CHECK(result.entries_salvaged <= result.damaged_names.size());
            FUZZ_CHECK(result.entries_corrected <= result.entries_salvaged);
        }
        if (result.repaired) {
            FUZZ_CHECK(read_file(output) == expected);
            fs::remove(output);
        } else {
            FUZZ_CHECK(!fs::exists(output));
        }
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

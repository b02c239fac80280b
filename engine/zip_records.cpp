#include "zip_records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint64_t U16_LIMIT = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();

void check_access(std::size_t size, std::size_t at, std::size_t width) {
    // at <= size first, so size - at cannot wrap.
    if (at > size || size - at < width) {
        throw std::out_of_range("ZIP field access past the end of the record");
    }
}

std::uint16_t checked_u16(std::uint64_t value, const char* what) {
    if (value > U16_LIMIT) {
        throw ZipRepairError(std::string(what) + " is " + group_thousands(value) +
                             ", more than the 65,535 its ZIP field can hold");
    }
    return static_cast<std::uint16_t>(value);
}

// Values of 4 GiB and more need ZIP64 records, which the engine does not write.
std::uint32_t checked_u32(std::uint64_t value, const char* what) {
    if (value > U32_LIMIT) {
        throw ZipRepairError(std::string(what) + " is " + group_thousands(value) +
                             " bytes; 4 GiB and more would need ZIP64 records, which are "
                             "not written");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint16_t load_u16(std::string_view bytes, std::size_t at) {
    check_access(bytes.size(), at, 2);
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
    check_access(bytes.size(), at, 4);
    std::uint32_t value = 0;
    for (std::size_t k = 4; k-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
    }
    return value;
}

void store_u16(std::span<char> bytes, std::size_t at, std::uint16_t value) {
    check_access(bytes.size(), at, 2);
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void store_u32(std::span<char> bytes, std::size_t at, std::uint32_t value) {
    check_access(bytes.size(), at, 4);
    for (std::size_t k = 0; k < 4; ++k, value >>= 8) {
        bytes[at + k] = static_cast<char>(value & 0xFF);
    }
}

LocalScan _find_local_entries(std::string_view data) {
    LocalScan scan;
    const std::size_t n = data.size();
    // Room for as many entries as a directory can hold, or as the data could:
    // growing the list step by step would copy it and fault in fresh memory
    // again and again; the untouched part of the reservation costs nothing.
    scan.entries.reserve(std::min<std::size_t>(n / LOCAL_HEADER_SIZE, 65536));
    std::size_t pos = 0;
    for (;;) {
        const std::size_t i = data.find(LOCAL_SIG, pos);
        // find() only returns i with i + 4 <= n, so n - i cannot wrap.
        if (i == std::string_view::npos || n - i < LOCAL_HEADER_SIZE) {
            break;
        }
        const std::size_t name_length = load_u16(data, i + 26);
        const std::size_t extra_length = load_u16(data, i + 28);
        // Compare against the room left rather than adding to i, which cannot overflow.
        if (name_length + extra_length > n - i - LOCAL_HEADER_SIZE) {
            pos = i + LOCAL_SIG.size();  // a broken header; later ones may still be whole
            continue;
        }
        const std::size_t name_end = i + LOCAL_HEADER_SIZE + name_length;
        const std::size_t extra_end = name_end + extra_length;
        const std::uint16_t flags = load_u16(data, i + 6);
        if ((flags & DATA_DESCRIPTOR_FLAG) != 0) {
            // The header's sizes may be zero or wrong, so its data cannot be
            // stepped over: search on through it from behind the header.
            ++scan.skipped;
            pos = extra_end;
            continue;
        }
        Entry& entry = scan.entries.emplace_back();
        entry.offset = i;
        entry.version_needed = load_u16(data, i + 4);
        entry.flags = flags;
        entry.method = load_u16(data, i + 8);
        entry.mod_time = load_u16(data, i + 10);
        entry.mod_date = load_u16(data, i + 12);
        entry.crc32 = load_u32(data, i + 14);
        entry.compressed_size = load_u32(data, i + 18);
        entry.uncompressed_size = load_u32(data, i + 22);
        entry.name.assign(data.substr(i + LOCAL_HEADER_SIZE, name_length));
        entry.extra.assign(data.substr(name_end, extra_length));
        // Data cut off by the end of the file: nothing can follow it.
        if (entry.compressed_size > n - extra_end) {
            break;
        }
        pos = extra_end + entry.compressed_size;
    }
    return scan;
}

std::string _build_central_directory(const std::vector<Entry>& entries) {
    std::size_t total = 0;
    for (const Entry& entry : entries) {
        total += CENTRAL_HEADER_SIZE + entry.name.size() + entry.extra.size();
    }
    std::string out;
    out.reserve(total);
    for (const Entry& entry : entries) {
        // Zero-filled: comment length, disk number start and both attributes stay 0.
        std::array<char, CENTRAL_HEADER_SIZE> header{};
        std::copy(CENTRAL_SIG.begin(), CENTRAL_SIG.end(), header.begin());
        store_u16(header, 4, VERSION_MADE_BY);
        store_u16(header, 6, entry.version_needed);
        store_u16(header, 8, entry.flags);
        store_u16(header, 10, entry.method);
        store_u16(header, 12, entry.mod_time);
        store_u16(header, 14, entry.mod_date);
        store_u32(header, 16, entry.crc32);
        store_u32(header, 20, entry.compressed_size);
        store_u32(header, 24, entry.uncompressed_size);
        store_u16(header, 28, checked_u16(entry.name.size(), "a file name's length"));
        store_u16(header, 30, checked_u16(entry.extra.size(), "an extra field's length"));
        store_u32(header, 42, checked_u32(entry.offset, "a local header's offset"));
        out.append(header.data(), header.size());
        out.append(entry.name);
        out.append(entry.extra);
    }
    return out;
}

std::string _build_end_record(std::size_t entry_count, std::uint64_t directory_size,
                              std::uint64_t directory_offset) {
    const std::uint16_t count = checked_u16(entry_count, "the number of entries");
    const std::uint32_t size = checked_u32(directory_size, "the central directory's size");
    const std::uint32_t offset = checked_u32(directory_offset, "the archive's length");
    // Zero-filled: both disk numbers and the comment length stay 0.
    std::string out(END_RECORD_SIZE, '\0');
    std::copy(EOCD_SIG.begin(), EOCD_SIG.end(), out.begin());
    store_u16(out, 8, count);
    store_u16(out, 10, count);
    store_u32(out, 12, size);
    store_u32(out, 16, offset);
    return out;
}

std::string group_thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t k = digits.size(); k > 3; k -= 3) {
        digits.insert(k - 3, 1, ',');
    }
    return digits;
}

}  // namespace zip_repair::detail

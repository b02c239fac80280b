#include "zip_records.h"

#include <limits>
#include <stdexcept>

#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint64_t U16_LIMIT = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();

void check_read(std::string_view bytes, std::size_t at, std::size_t width) {
    // at <= size first, so size - at cannot wrap.
    if (at > bytes.size() || bytes.size() - at < width) {
        throw std::out_of_range("ZIP field read past the end of the record");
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
    check_read(bytes, at, 2);
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t load_u32(std::string_view bytes, std::size_t at) {
    check_read(bytes, at, 4);
    std::uint32_t value = 0;
    for (std::size_t k = 4; k-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
    }
    return value;
}

void append_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void append_u32(std::string& out, std::uint32_t value) {
    append_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    append_u16(out, static_cast<std::uint16_t>(value >> 16));
}

LocalScan _find_local_entries(std::string_view data) {
    LocalScan scan;
    const std::size_t n = data.size();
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
        const std::uint32_t offset = checked_u32(entry.offset, "a local header's offset");
        out.append(CENTRAL_SIG);
        append_u16(out, VERSION_MADE_BY);
        append_u16(out, entry.version_needed);
        append_u16(out, entry.flags);
        append_u16(out, entry.method);
        append_u16(out, entry.mod_time);
        append_u16(out, entry.mod_date);
        append_u32(out, entry.crc32);
        append_u32(out, entry.compressed_size);
        append_u32(out, entry.uncompressed_size);
        append_u16(out, checked_u16(entry.name.size(), "a file name's length"));
        append_u16(out, checked_u16(entry.extra.size(), "an extra field's length"));
        append_u16(out, 0);  // file comment length
        append_u16(out, 0);  // disk number start
        append_u16(out, 0);  // internal file attributes
        append_u32(out, 0);  // external file attributes
        append_u32(out, offset);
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
    std::string out;
    out.reserve(END_RECORD_SIZE);
    out.append(EOCD_SIG);
    append_u16(out, 0);  // number of this disk
    append_u16(out, 0);  // disk where the central directory starts
    append_u16(out, count);
    append_u16(out, count);
    append_u32(out, size);
    append_u32(out, offset);
    append_u16(out, 0);  // comment length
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

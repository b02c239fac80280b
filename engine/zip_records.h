// The ZIP records the engine reads and writes, and the scan for local file
// headers. Internal to the engine; the tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip_repair::detail {

// Record signatures (APPNOTE 4.3.7, 4.3.12, 4.3.16), as they appear in a file.
inline constexpr std::string_view LOCAL_SIG{"PK\x03\x04", 4};
inline constexpr std::string_view CENTRAL_SIG{"PK\x01\x02", 4};
inline constexpr std::string_view EOCD_SIG{"PK\x05\x06", 4};
// General purpose bit 3: CRC and sizes follow the data in a data descriptor.
inline constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 8;

inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_RECORD_SIZE = 22;
// "Version made by": UNIX (3) in the high byte, APPNOTE 2.0 in the low byte.
inline constexpr std::uint16_t VERSION_MADE_BY = 0x0314;

// One usable local file header. name and extra are raw bytes, never decoded.
struct Entry {
    std::uint64_t offset = 0;  // position of the header's signature
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::string name;
    std::string extra;
};

struct LocalScan {
    std::vector<Entry> entries;  // in file order
    std::size_t skipped = 0;     // headers passed over for their data-descriptor flag
};

// Little-endian fields, read from and stored into byte strings. Both are
// bounds-checked: callers check a record's length first, so an access past
// the end is a bug here and throws std::out_of_range.
std::uint16_t load_u16(std::string_view bytes, std::size_t at);
std::uint32_t load_u32(std::string_view bytes, std::size_t at);
void store_u16(std::span<char> bytes, std::size_t at, std::uint16_t value);
void store_u32(std::span<char> bytes, std::size_t at, std::uint32_t value);

// One forward pass over the whole archive. Never fails; reads nothing but
// data.
LocalScan _find_local_entries(std::string_view data);

// One central directory header per entry, in list order. Throws
// ZipRepairError when an offset does not fit its 32-bit field.
std::string _build_central_directory(const std::vector<Entry>& entries);

// The end of central directory record. Throws ZipRepairError when a value
// does not fit its field: there is no ZIP64 output.
std::string _build_end_record(std::size_t entry_count, std::uint64_t directory_size,
                              std::uint64_t directory_offset);

// 1234567 -> "1,234,567", whatever the locale.
std::string group_thousands(std::uint64_t value);

}  // namespace zip_repair::detail

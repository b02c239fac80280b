// Damage done by a transfer in text mode, which made every LF of the file a
// CR LF (an FTP transfer in ASCII mode, for one). Such a file is converted
// back exactly, but only where it fails as it is and every LF in it follows
// a CR, so an intact archive that holds CR LF is never touched. A transfer
// the other way, which made every CR LF an LF, cannot be undone exactly:
// the CRs are put back only where an entry's data confirms them (its
// CRC-32; deflated data, decoded in full for each choice, also by its
// stream's end and size), among few enough choices.
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_window.h"
#include "zip_records.h"
#include "zip_scan.h"

namespace zip_repair::detail {

// Whether the scan's entries fail to form a chain: none found, or one whose
// data does not end where the next header, the directory or the file does.
bool chain_broken(const LocalScan& scan, std::uint64_t file_size);

// Whether every LF in the source follows a CR, and there is at least one.
// Stops at the first LF that does not. Throws what the source throws.
bool every_lf_after_cr(const ByteSource& source);

// Whether the source holds LFs and next to none follows a CR, as a transfer
// that made every CR LF an LF leaves a file: it keeps a CR LF only where a
// CR came before it (CR CR LF), where in random bytes one LF in 256 follows
// a CR. Reads the first 16 MiB at most. Throws what the source throws.
bool lf_seldom_after_cr(const ByteSource& source);

// How many choices of the CRs to put back are weighed for one entry at
// most: a CRC-32 then confirms a wrong choice once in 65,536 entries.
inline constexpr std::uint64_t CR_CHOICES = std::uint64_t{1} << 16;

// The LFs (offsets into the source) before which CRs make the length bytes
// at start size bytes long with CRC-32 crc: found where exactly one choice
// does among all of them, which must be at most budget. Throws what the
// source throws.
std::optional<std::vector<std::uint64_t>> crs_to_put_back(const ByteSource& source,
                                                          std::uint64_t start, std::uint64_t length,
                                                          std::uint32_t crc, std::uint64_t size,
                                                          std::uint64_t budget = CR_CHOICES);

// Deflated data is decoded in full for each choice, so its choices are
// bounded too by the bytes they make it decode: at most this many.
inline constexpr std::uint64_t DEFLATED_CR_BYTES = std::uint64_t{256} << 20;

// The same for the compressed_size bytes of deflated data, of which length
// are left at start: the choice whose stream then ends exactly there,
// decoding to uncompressed_size bytes with CRC-32 crc. Its choices times
// compressed_size must be at most DEFLATED_CR_BYTES as well, and the data
// at most 16 MiB, as it is held in memory. Throws what the source throws.
std::optional<std::vector<std::uint64_t>> deflated_crs_to_put_back(
    const ByteSource& source, std::uint64_t start, std::uint64_t length, std::uint32_t crc,
    std::uint64_t compressed_size, std::uint64_t uncompressed_size,
    std::uint64_t budget = CR_CHOICES);

// What putting back the CRs a transfer took found.
struct CrsPutBack {
    std::size_t retried = 0;         // entries whose data ends short of their size
    std::vector<std::string> names;  // those whose CRs were put back, for people
};

// The source with CRs put back before LFs in each stored or deflated entry
// whose data ends short of its recorded size, where its data then confirms
// them (see crs_to_put_back and deflated_crs_to_put_back), written to a new
// file at path. Throws ZipRepairError when it cannot be written, and what
// the source throws.
CrsPutBack write_with_crs_put_back(const ByteSource& source, const std::filesystem::path& path);

// The source with every CR that precedes an LF left out, written to a new
// file at path. Throws ZipRepairError when it cannot be written.
void write_without_cr_before_lf(const ByteSource& source, const std::filesystem::path& path);

// Whether the archive at path forms a chain of entries (those written with a
// data descriptor among them) whose data all
// agrees with its CRC-32 and sizes (those the engine can decode). Throws
// ZipRepairError when it cannot be read.
bool archive_agrees(const std::filesystem::path& path);

// A file of its own in the system's temporary folder, removed with it.
class TemporaryFile {
public:
    TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zip_repair::detail

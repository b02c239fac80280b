// Damage done by a transfer in text mode, which made every LF of the file a
// CR LF (an FTP transfer in ASCII mode, for one). Such a file is converted
// back exactly, but only where it fails as it is and every LF in it follows
// a CR, so an intact archive that holds CR LF is never touched.
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <filesystem>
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

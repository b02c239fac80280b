#include "transfer_damage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "data_fit.h"
#include "file_io.h"
#include "platform_io.h"
#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

bool chain_broken(const LocalScan& scan, std::uint64_t file_size) {
    if (scan.entries.empty()) {
        return true;
    }
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        const Entry& entry = scan.entries[k];
        if (entry.from_descriptor || entry.descriptor_missing) {
            continue;  // its data ends at a descriptor the scan found
        }
        if (entry.compressed_size > file_size - entry.data_offset) {
            return true;
        }
        const std::uint64_t end = entry.data_offset + entry.compressed_size;
        if (k + 1 < scan.entries.size()) {
            if (scan.entries[k + 1].offset != end) {
                return true;
            }
            continue;
        }
        const std::vector<std::uint64_t>& central = scan.sites.central;
        const std::vector<std::uint64_t>& ends = scan.sites.end;
        const bool at_record = std::binary_search(central.begin(), central.end(), end) ||
                               std::binary_search(ends.begin(), ends.end(), end);
        return end != file_size && !at_record;
    }
    return false;
}

bool every_lf_after_cr(const ByteSource& source) {
    const auto buffer = std::make_unique<char[]>(CHUNK);
    bool found = false;
    char before = '\0';
    for (std::uint64_t at = 0; at < source.size();) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, source.size() - at));
        source.read(at, buffer.get(), count);
        for (const char* lf = buffer.get();
             (lf = static_cast<const char*>(
                  std::memchr(lf, '\n', count - static_cast<std::size_t>(lf - buffer.get()))));
             ++lf) {
            const char previous = lf == buffer.get() ? before : lf[-1];
            if (previous != '\r') {
                return false;
            }
            found = true;
        }
        before = buffer[count - 1];
        at += count;
    }
    return found;
}

void write_without_cr_before_lf(const ByteSource& source, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto buffer = std::make_unique<char[]>(CHUNK);
    std::string kept;
    bool held_cr = false;  // a CR at the end of the last chunk, not yet written
    for (std::uint64_t at = 0; at < source.size() && out;) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, source.size() - at));
        source.read(at, buffer.get(), count);
        kept.clear();
        if (held_cr && buffer[0] != '\n') {
            kept.push_back('\r');
        }
        held_cr = false;
        for (std::size_t k = 0; k < count; ++k) {
            if (buffer[k] == '\r') {
                if (k + 1 == count) {
                    held_cr = true;
                    continue;
                }
                if (buffer[k + 1] == '\n') {
                    continue;
                }
            }
            kept.push_back(buffer[k]);
        }
        out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
        at += count;
    }
    if (held_cr) {
        out.put('\r');
    }
    out.close();
    if (!out) {
        throw ZipRepairError("cannot write \"" + utf8(path) +
                             "\": " + std::make_error_code(std::errc::io_error).message());
    }
}

bool archive_agrees(const std::filesystem::path& path) {
    const InputFile input(path);
    Window window(input);
    // Entries written with a data descriptor count: a streaming writer's
    // archive holds nothing else.
    const LocalScan scan = _find_local_entries(window, true);
    if (chain_broken(scan, input.size())) {
        return false;
    }
    return std::all_of(scan.entries.begin(), scan.entries.end(), [&](const Entry& entry) {
        const bool decodable =
            (entry.flags & ENCRYPTED_FLAG) == 0 && (entry.method == 0 || entry.method == 8);
        return !decodable || data_agrees(input, entry, true);
    });
}

TemporaryFile::TemporaryFile() {
    std::random_device random;
    path_ =
        std::filesystem::temp_directory_path() /
        ("zip_repair_converted_" + std::to_string(random()) + std::to_string(random()) + ".zip");
}

TemporaryFile::~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace zip_repair::detail

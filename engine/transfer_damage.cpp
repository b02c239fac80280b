#include "transfer_damage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "data_fit.h"
#include "display_name.h"
#include "file_io.h"
#include "platform_io.h"
#include "salvage_crc.h"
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

namespace {

struct LineEnds {
    std::uint64_t lfs = 0;
    std::uint64_t after_cr = 0;  // of them
};

// The LFs in the source's first limit bytes counted, up to the first that
// does not follow a CR where stop_at_bare_lf.
LineEnds count_line_ends(const ByteSource& source, bool stop_at_bare_lf, std::uint64_t limit) {
    const auto buffer = std::make_unique<char[]>(CHUNK);
    LineEnds ends;
    char before = '\0';
    for (std::uint64_t at = 0, end = std::min(limit, source.size()); at < end;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, end - at));
        source.read(at, buffer.get(), count);
        for (const char* lf = buffer.get();
             (lf = static_cast<const char*>(
                  std::memchr(lf, '\n', count - static_cast<std::size_t>(lf - buffer.get()))));
             ++lf) {
            ++ends.lfs;
            ends.after_cr += (lf == buffer.get() ? before : lf[-1]) == '\r';
            if (stop_at_bare_lf && ends.after_cr < ends.lfs) {
                return ends;
            }
        }
        before = buffer[count - 1];
        at += count;
    }
    return ends;
}

}  // namespace

bool every_lf_after_cr(const ByteSource& source) {
    const LineEnds ends = count_line_ends(source, true, UINT64_MAX);
    return ends.lfs > 0 && ends.after_cr == ends.lfs;
}

bool lf_seldom_after_cr(const ByteSource& source) {
    // Fewer than this share of the LFs follow a CR: a sixteenth of random
    // bytes' share, many times the share a transfer leaves.
    constexpr std::uint64_t AT_MOST_ONE_IN = 4096;
    // Enough to tell: 16 MiB of random bytes hold some 65,536 LFs and 256
    // CR LFs, where such a transfer leaves about one.
    constexpr std::uint64_t SAMPLE = std::uint64_t{16} << 20;
    const LineEnds ends = count_line_ends(source, false, SAMPLE);
    return ends.lfs > 0 && ends.after_cr * AT_MOST_ONE_IN < ends.lfs;
}

namespace {

// The CRC-32 register without its conditioning (zero to start, nothing
// xored at the end) is linear in the bytes: raw(A B) = raw(A) * x^(8 |B|) +
// raw(B), which crc32_join computes.
std::uint32_t raw_crc_update(std::uint32_t raw, std::string_view bytes) {
    return ~crc32_update(~raw, bytes);
}

// m choose k, or more than cap where it is.
std::uint64_t choices(std::uint64_t m, std::uint64_t k, std::uint64_t cap) {
    k = std::min(k, m - k);  // so the partial products never pass the result
    std::uint64_t count = 1;
    for (std::uint64_t j = 0; j < k; ++j) {
        // count * (m - j) / (j + 1) is whole; count <= cap keeps it in range.
        count = count * (m - j) / (j + 1);
        if (count > cap) {
            return cap + 1;
        }
    }
    return count;
}

// The one choice of d of m places (ascending) for which agrees(chosen)
// holds, weighing each in lexicographic order; none where two do.
template <typename Agrees>
std::optional<std::vector<std::size_t>> only_choice(std::size_t m, std::size_t d,
                                                    const Agrees& agrees) {
    std::vector<std::size_t> chosen(d);
    for (std::size_t k = 0; k < d; ++k) {
        chosen[k] = k;
    }
    std::optional<std::vector<std::size_t>> found;
    for (;;) {
        if (agrees(chosen)) {
            if (found) {
                return std::nullopt;  // two choices agree: neither is known right
            }
            found = chosen;
        }
        std::size_t k = d;
        while (k > 0 && chosen[k - 1] == m - d + k - 1) {
            --k;
        }
        if (k == 0) {
            return found;
        }
        ++chosen[k - 1];
        for (std::size_t j = k; j < d; ++j) {
            chosen[j] = chosen[j - 1] + 1;
        }
    }
}

std::vector<std::uint64_t> places_of(const std::vector<std::size_t>& chosen,
                                     const std::vector<std::uint64_t>& lfs) {
    std::vector<std::uint64_t> places;
    for (const std::size_t k : chosen) {
        places.push_back(lfs[k]);
    }
    return places;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> crs_to_put_back(const ByteSource& source,
                                                          std::uint64_t start, std::uint64_t length,
                                                          std::uint32_t crc, std::uint64_t size,
                                                          std::uint64_t budget) {
    if (size <= length) {
        return std::nullopt;
    }
    const std::uint64_t missing = size - length;
    // One pass: the LFs, and the raw CRC of the bytes before each since the
    // last, and of those after the last.
    std::vector<std::uint64_t> lfs;
    std::vector<std::uint32_t> bodies;
    std::uint32_t raw = 0;
    const auto buffer = std::make_unique<char[]>(CHUNK);
    for (std::uint64_t at = start, end = start + length; at < end;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, end - at));
        source.read(at, buffer.get(), count);
        std::size_t from = 0;
        for (const char* lf; (lf = static_cast<const char*>(
                                  std::memchr(buffer.get() + from, '\n', count - from)));) {
            const auto k = static_cast<std::size_t>(lf - buffer.get());
            bodies.push_back(raw_crc_update(raw, {buffer.get() + from, k - from}));
            lfs.push_back(at + k);
            raw = 0;
            from = k + 1;
        }
        raw = raw_crc_update(raw, {buffer.get() + from, count - from});
        at += count;
    }
    const std::uint32_t tail = raw;
    const std::size_t m = lfs.size();
    if (missing > m || choices(m, missing, budget) > budget) {
        return std::nullopt;
    }
    // Piece i runs from after LF i-1 through LF i. Its raw CRC, weighed by
    // the bytes after it as the data now is, without and with its CR: each
    // CR chosen after it then weighs it x^8 more.
    const std::uint32_t raw_lf = raw_crc_update(0, "\n");
    const std::uint32_t raw_cr_lf = raw_crc_update(0, "\r\n");
    std::vector<std::uint32_t> without_prefix(m + 1, 0);  // xor of pieces 0..i-1, without CRs
    std::vector<std::uint32_t> difference(without_prefix.size() - 1);  // with the CR xor without it
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t after = start + length - (lfs[i] + 1);
        const std::uint32_t plain = crc32_join(crc32_join(bodies[i], raw_lf, 1), 0, after);
        const std::uint32_t with_cr = crc32_join(crc32_join(bodies[i], raw_cr_lf, 2), 0, after);
        without_prefix[i + 1] = without_prefix[i] ^ plain;
        difference[i] = plain ^ with_cr;
    }
    // crc = raw ^ ~(0xFFFFFFFF * x^(8 * size)): the conditioning's share.
    const std::uint32_t wanted = crc ^ ~crc32_join(0xFFFFFFFFu, 0, size) ^ tail;
    const auto d = static_cast<std::size_t>(missing);
    const auto chosen = only_choice(m, d, [&](const std::vector<std::size_t>& choice) {
        // The pieces from chosen[k] on, up to the next chosen, carry d - 1 - k
        // CRs after them, those before chosen[0] all d: Horner's rule over
        // those groups, most CRs first.
        std::uint32_t sum = without_prefix[choice[0]];
        for (std::size_t k = 0; k < d; ++k) {
            const std::size_t end = k + 1 < d ? choice[k + 1] : m;
            sum = crc32_join(
                sum, without_prefix[end] ^ without_prefix[choice[k]] ^ difference[choice[k]], 1);
        }
        return sum == wanted;
    });
    if (!chosen) {
        return std::nullopt;
    }
    return places_of(*chosen, lfs);
}

std::optional<std::vector<std::uint64_t>> deflated_crs_to_put_back(
    const ByteSource& source, std::uint64_t start, std::uint64_t length, std::uint32_t crc,
    std::uint64_t compressed_size, std::uint64_t uncompressed_size, std::uint64_t budget) {
    // Each choice is decoded from memory: the data twice over is held.
    constexpr std::uint64_t LARGEST_HELD = std::uint64_t{16} << 20;
    if (compressed_size <= length || compressed_size > LARGEST_HELD) {
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(length), '\0');
    source.read(start, data.data(), data.size());
    std::vector<std::uint64_t> lfs;
    for (std::size_t k = data.find('\n'); k != std::string::npos; k = data.find('\n', k + 1)) {
        lfs.push_back(k);
    }
    const auto d = static_cast<std::size_t>(compressed_size - length);
    if (d > lfs.size() || choices(lfs.size(), d, budget) > budget ||
        choices(lfs.size(), d, budget) > DEFLATED_CR_BYTES / compressed_size) {
        return std::nullopt;
    }
    std::string candidate;
    const auto chosen = only_choice(lfs.size(), d, [&](const std::vector<std::size_t>& choice) {
        candidate.clear();
        std::size_t from = 0;
        for (const std::size_t k : choice) {
            candidate.append(data, from, lfs[k] - from).push_back('\r');
            from = lfs[k];
        }
        candidate.append(data, from);
        const DataFit fit =
            fit_data(MemorySource(candidate), 0, compressed_size, 8, uncompressed_size);
        return fit.ended && fit.consumed == compressed_size && fit.produced == uncompressed_size &&
               fit.crc32 == crc;
    });
    if (!chosen) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> places = places_of(*chosen, lfs);
    for (std::uint64_t& place : places) {
        place += start;
    }
    return places;
}

CrsPutBack write_with_crs_put_back(const ByteSource& source, const std::filesystem::path& path) {
    CrsPutBack put_back;
    std::vector<std::uint64_t> crs_before;  // the LFs that get a CR, ascending
    Window window(source);
    const std::uint64_t n = source.size();
    constexpr std::string_view LOCAL_SECOND_HALF("\x03\x04", 2);
    constexpr std::string_view RECORD_SECOND_HALVES("\x03\x04\x01\x02\x05\x06", 6);
    constexpr std::string_view DESCRIPTOR_SECOND_HALF("\x07\x08", 2);
    constexpr std::size_t DESCRIPTOR_SIZE = 16;  // signature, CRC-32, 32-bit sizes
    // The next header an entry's data might end at: at most this many
    // are tried, nearest first, as data may hold a signature by chance.
    constexpr int ENDS_TRIED = 4;
    for (std::uint64_t at = 0;;) {
        const std::uint64_t p = window.find_signature(at, LOCAL_SECOND_HALF);
        if (p == Window::NOT_FOUND || n - p < LOCAL_HEADER_SIZE) {
            break;
        }
        at = p + LOCAL_SIG.size();
        const std::string header(window.view(p, LOCAL_HEADER_SIZE));
        const std::uint16_t flags = load_u16(header, 6);
        const std::uint16_t method = load_u16(header, 8);
        const std::uint64_t start =
            p + LOCAL_HEADER_SIZE + load_u16(header, 26) + load_u16(header, 28);
        if ((method != 0 && method != 8) || (flags & ENCRYPTED_FLAG) != 0 || start > n) {
            continue;
        }
        // Whether the data ending at end, with CRs put back, is size bytes
        // that decode to uncompressed_size with CRC-32 crc; they are kept
        // where it is.
        const auto put_back_before = [&](std::uint64_t end, std::uint32_t crc, std::uint64_t size,
                                         std::uint64_t uncompressed_size) {
            if (size == 0 || size == ZIP64_MARKER || uncompressed_size == ZIP64_MARKER ||
                (method == 0 && size != uncompressed_size)) {
                return false;
            }
            const auto crs = method == 0 ? crs_to_put_back(source, start, end - start, crc, size)
                                         : deflated_crs_to_put_back(source, start, end - start, crc,
                                                                    size, uncompressed_size);
            if (crs) {
                crs_before.insert(crs_before.end(), crs->begin(), crs->end());
                put_back.names.push_back(
                    display_name(window.view(p + LOCAL_HEADER_SIZE, load_u16(header, 26)), flags));
                at = end;
            }
            return crs.has_value();
        };
        if ((flags & DATA_DESCRIPTOR_FLAG) != 0) {
            // Its sizes follow the data, in a descriptor with its signature
            // (one without is not told from data).
            for (std::uint64_t end = start, tried = 0; tried < ENDS_TRIED; ++tried, end += 4) {
                end = window.find_signature(end, DESCRIPTOR_SECOND_HALF);
                if (end == Window::NOT_FOUND || n - end < DESCRIPTOR_SIZE) {
                    break;
                }
                const std::string descriptor(window.view(end, DESCRIPTOR_SIZE));
                const std::uint64_t size = load_u32(descriptor, 8);
                if (end - start >= size) {
                    break;  // as long as recorded, or another's
                }
                put_back.retried += tried == 0;
                if (put_back_before(end, load_u32(descriptor, 4), size, load_u32(descriptor, 12))) {
                    break;
                }
            }
            continue;
        }
        const std::uint32_t crc = load_u32(header, 14);
        const std::uint64_t size = load_u32(header, 18);
        const std::uint64_t uncompressed_size = load_u32(header, 22);
        std::uint64_t end = window.find_signature(start, RECORD_SECOND_HALVES);
        end = end == Window::NOT_FOUND ? n : end;
        if (size == 0 || end - start >= size) {
            continue;  // as long as recorded: it lost nothing
        }
        ++put_back.retried;
        for (int tried = 0; tried < ENDS_TRIED && end - start < size; ++tried) {
            if (put_back_before(end, crc, size, uncompressed_size) || end == n) {
                break;
            }
            end = window.find_signature(end + LOCAL_SIG.size(), RECORD_SECOND_HALVES);
            end = end == Window::NOT_FOUND ? n : end;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto buffer = std::make_unique<char[]>(CHUNK);
    auto cr = crs_before.begin();
    for (std::uint64_t at = 0; at < n && out;) {
        // Up to the next CR's place, or a chunk.
        const std::uint64_t stop = cr != crs_before.end() ? *cr : n;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, stop - at));
        if (count == 0) {
            out.put('\r');
            ++cr;
            continue;
        }
        source.read(at, buffer.get(), count);
        out.write(buffer.get(), static_cast<std::streamsize>(count));
        at += count;
    }
    out.close();
    if (!out) {
        throw ZipRepairError("cannot write \"" + utf8(path) +
                             "\": " + std::make_error_code(std::errc::io_error).message());
    }
    return put_back;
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

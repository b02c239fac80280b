// Builds ZIP bytes for tests: local file headers with stored data, as a
// damaged archive whose directory is gone would hold them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace zip_test {

inline std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Bytes no model predicts: a seeded generator's.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& byte : out) {
        byte = static_cast<char>(random());
    }
    return out;
}

// Fixed-layout binary records: a counter, a few fields that take one of a
// handful of values, a name from a short list.
inline std::string records(std::size_t size, unsigned seed) {
    static const char* const names[] = {"north", "south", "east", "west", "centre"};
    std::mt19937 random(seed);
    std::string out;
    for (std::uint32_t id = 0; out.size() < size; ++id) {
        std::string record(32, '\0');
        for (int i = 0; i < 4; ++i) {
            record[static_cast<std::size_t>(i)] = static_cast<char>(id >> (8 * i));
        }
        record[4] = static_cast<char>(random() % 4);
        record[5] = static_cast<char>(0x10 * (random() % 3));
        const char* name = names[random() % std::size(names)];
        record.replace(8, std::strlen(name), name);
        out += record;
    }
    out.resize(size);
    return out;
}

inline void put_u16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

inline void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

inline std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

inline std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    return get_u16(bytes, at) | static_cast<std::uint32_t>(get_u16(bytes, at + 2)) << 16;
}

// data as a raw deflate stream, as ZIP stores it.
inline std::string raw_deflate(const std::string& data, int level = 6,
                               int strategy = Z_DEFAULT_STRATEGY) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, strategy);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct LocalFile {
    LocalFile(std::string name_ = {}, std::string data_ = {}, std::uint16_t flags_ = 0,
              std::string extra_ = {}, std::uint16_t method_ = 0)
        : name(std::move(name_)),
          data(std::move(data_)),
          flags(flags_),
          extra(std::move(extra_)),
          method(method_) {}
    std::string name;
    std::string data;  // stored as is (method 0), or deflated (method 8)
    std::uint16_t flags = 0;
    std::string extra;
    std::uint16_t method = 0;
};

// One local header followed by its data; the sizes and CRC are filled in
// even when the data-descriptor flag is set.
inline std::string local_entry(const LocalFile& file) {
    const std::string data = file.method == 8 ? raw_deflate(file.data) : file.data;
    std::string out("PK\x03\x04", 4);
    put_u16(out, 20);  // version needed
    put_u16(out, file.flags);
    put_u16(out, file.method);
    put_u16(out, 0x6000);  // 12:00
    put_u16(out, 0x5A21);  // 2025-01-01
    put_u32(out, crc32_of(file.data));
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_u32(out, static_cast<std::uint32_t>(file.data.size()));
    put_u16(out, static_cast<std::uint32_t>(file.name.size()));
    put_u16(out, static_cast<std::uint32_t>(file.extra.size()));
    return out + file.name + file.extra + data;
}

inline std::string local_entries(const std::vector<LocalFile>& files) {
    std::string out;
    for (const LocalFile& file : files) {
        out += local_entry(file);
    }
    return out;
}

// An intact archive of files: their local entries, a central header for
// each copied from its local header, and the end record with comment.
struct WholeArchive {
    std::string bytes;
    std::vector<std::size_t> offsets;  // of each local header
    std::size_t directory = 0;         // where the central directory starts
};

inline WholeArchive whole_archive(const std::vector<LocalFile>& files,
                                  const std::string& comment = {}) {
    WholeArchive archive;
    for (const LocalFile& file : files) {
        archive.offsets.push_back(archive.bytes.size());
        archive.bytes += local_entry(file);
    }
    archive.directory = archive.bytes.size();
    std::string directory;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string local = local_entry(files[k]);
        directory += std::string("PK\x01\x02", 4);
        put_u16(directory, 0x0314);                  // version made by
        directory += local.substr(4, 26);            // version needed .. extra length
        directory += std::string(6, '\0');          // comment length .. internal attributes
        put_u32(directory, 0);                       // external attributes
        put_u32(directory, static_cast<std::uint32_t>(archive.offsets[k]));
        directory += files[k].name + files[k].extra;
    }
    archive.bytes += directory;
    archive.bytes += std::string("PK\x05\x06", 4) + std::string(4, '\0');
    put_u16(archive.bytes, static_cast<std::uint32_t>(files.size()));
    put_u16(archive.bytes, static_cast<std::uint32_t>(files.size()));
    put_u32(archive.bytes, static_cast<std::uint32_t>(directory.size()));
    put_u32(archive.bytes, static_cast<std::uint32_t>(archive.directory));
    put_u16(archive.bytes, static_cast<std::uint32_t>(comment.size()));
    archive.bytes += comment;
    return archive;
}

enum class DescriptorForm { signed32, unsigned32, signed64, unsigned64 };

inline std::string u64_le(std::uint64_t value) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    return out;
}

// A streamed entry: a bit-3 header with zero CRC and sizes (and, for the
// 64-bit forms, a ZIP64 field of zeros), its stored data, then its descriptor.
inline std::string streamed(const std::string& name, const std::string& data, DescriptorForm form) {
    const bool wide = form == DescriptorForm::signed64 || form == DescriptorForm::unsigned64;
    std::string header = local_entry(
        {name, "", 8, wide ? std::string("\x01\x00\x10\x00", 4) + std::string(16, '\0') : ""});
    header.replace(14, 12, 12, '\0');
    std::string descriptor;
    if (form == DescriptorForm::signed32 || form == DescriptorForm::signed64) {
        descriptor = "PK\x07\x08";
    }
    put_u32(descriptor, crc32_of(data));
    if (wide) {
        descriptor += u64_le(data.size()) + u64_le(data.size());
    } else {
        put_u32(descriptor, static_cast<std::uint32_t>(data.size()));
        put_u32(descriptor, static_cast<std::uint32_t>(data.size()));
    }
    return header + data + descriptor;
}

inline std::string inflated(std::string_view data, std::size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return status == Z_STREAM_END && stream.total_out == size ? out : "<bad deflate>";
}

// What a strict reader makes of a copy: from its last end record, each
// record's local header (whose signature and name must be the record's) and
// the data behind it, which must give the record's CRC-32. name -> data;
// throws std::runtime_error naming what a reader would refuse.
inline std::map<std::string, std::string> read_back(const std::string& out) {
    const auto require = [](bool holds, const std::string& what) {
        if (!holds) {
            throw std::runtime_error(what);
        }
    };
    std::map<std::string, std::string> files;
    const std::size_t end = out.rfind("PK\x05\x06");
    require(end != std::string::npos, "no end record");
    std::size_t at = get_u32(out, end + 16);
    for (std::size_t k = 0; k < get_u16(out, end + 10); ++k) {
        require(out.compare(at, 4, "PK\x01\x02") == 0, "no central header");
        const std::string name = out.substr(at + 46, get_u16(out, at + 28));
        const std::size_t local = get_u32(out, at + 42);
        require(out.compare(local, 4, "PK\x03\x04") == 0, "no local header for " + name);
        require(out.substr(local + 30, get_u16(out, local + 26)) == name, "another name: " + name);
        const std::size_t start = local + 30 + get_u16(out, local + 26) + get_u16(out, local + 28);
        const std::string data = out.substr(start, get_u32(out, at + 20));
        const std::string plain =
            get_u16(out, at + 10) == 8 ? inflated(data, get_u32(out, at + 24)) : data;
        require(crc32_of(plain) == get_u32(out, at + 16), "CRC-32 mismatch: " + name);
        files[name] = plain;
        at += 46 + get_u16(out, at + 28) + get_u16(out, at + 30) + get_u16(out, at + 32);
    }
    return files;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("zip_repair_test_" + std::to_string(std::random_device{}()) + "_" +
                            std::to_string(++counter));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

}  // namespace zip_test

// Builds ZIP bytes for tests: local file headers with stored data, as a
// damaged archive whose directory is gone would hold them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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

struct LocalFile {
    LocalFile(std::string name_ = {}, std::string data_ = {}, std::uint16_t flags_ = 0,
              std::string extra_ = {})
        : name(std::move(name_)), data(std::move(data_)), flags(flags_), extra(std::move(extra_)) {}
    std::string name;
    std::string data;  // stored as is (method 0)
    std::uint16_t flags = 0;
    std::string extra;
};

// One local header followed by its data; the sizes and CRC are filled in
// even when the data-descriptor flag is set.
inline std::string local_entry(const LocalFile& file) {
    std::string out("PK\x03\x04", 4);
    put_u16(out, 20);  // version needed
    put_u16(out, file.flags);
    put_u16(out, 0);       // stored
    put_u16(out, 0x6000);  // 12:00
    put_u16(out, 0x5A21);  // 2025-01-01
    put_u32(out, crc32_of(file.data));
    put_u32(out, static_cast<std::uint32_t>(file.data.size()));
    put_u32(out, static_cast<std::uint32_t>(file.data.size()));
    put_u16(out, static_cast<std::uint32_t>(file.name.size()));
    put_u16(out, static_cast<std::uint32_t>(file.extra.size()));
    return out + file.name + file.extra + file.data;
}

inline std::string local_entries(const std::vector<LocalFile>& files) {
    std::string out;
    for (const LocalFile& file : files) {
        out += local_entry(file);
    }
    return out;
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

// The engine's file access: one whole read of an input, and a write that
// replaces its target only once every byte is on disk. All platform calls of
// the engine live behind this header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace zip_repair::detail {

// A file's whole content, read once into memory of its own. Later changes to
// the file are not seen, so what is scanned is exactly what is copied.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    ~FileBytes();

    std::string_view view() const { return {data_, size_}; }

private:
    friend FileBytes read_whole_file(const std::filesystem::path& path);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t reserved_ = 0;  // bytes allocated; data_ may sit inside them
    void* base_ = nullptr;
};

// Throws ZipRepairError ("cannot read "<path>": <reason>") when the file cannot
// be opened or read, is not a regular file, or shrinks while it is read.
FileBytes read_whole_file(const std::filesystem::path& path);

// Writes the parts, in order, to a new temporary file beside path, then
// renames it over path. On any failure the temporary file is removed and
// ZipRepairError is thrown; an existing file at path is then left as it was.
// The folder of path must exist.
void write_file_replacing(const std::filesystem::path& path,
                          std::initializer_list<std::string_view> parts);

}  // namespace zip_repair::detail

// The engine's file access: one whole read of an input, and a write that
// replaces its target only once every byte is on disk. All platform calls of
// the engine live behind this header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace zip_repair::detail {

// The path as UTF-8 text, for messages and log lines on every platform
// (path::string() is the ANSI code page on Windows).
std::string utf8(const std::filesystem::path& path);

// A file's whole content, held for one repair.
//
// Where the system allows it the file is mapped read-only, which copies
// nothing, and a copy of it is written by the kernel; elsewhere it is read
// once into memory of its own. A mapped file
// that another program changes or cuts short meanwhile never crashes the
// program: pages it loses read as zeros, and ensure_unchanged() then throws,
// so such a file gives an error rather than an inconsistent copy.
class FileBytes {
public:
    FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    ~FileBytes();

    std::string_view view() const;
    // Throws ZipRepairError if the file changed since it was opened, so that
    // the bytes seen may not be the bytes copied.
    void ensure_unchanged() const;

    struct State;

private:
    explicit FileBytes(std::unique_ptr<State> state);
    friend FileBytes read_whole_file(const std::filesystem::path& path);
    friend void write_file_replacing(const std::filesystem::path& path, const FileBytes& head,
                                     std::initializer_list<std::string_view> tail);
    std::unique_ptr<State> state_;
};

// Throws ZipRepairError ("cannot read "<path>": <reason>") when the file cannot
// be opened or read, is not a regular file, or shrinks while it is read.
FileBytes read_whole_file(const std::filesystem::path& path);

// Writes head's bytes and then the tail parts to a new temporary file beside
// path, makes sure head's file did not change meanwhile, then renames the
// file over path. On any failure the temporary file is removed and
// ZipRepairError is thrown; an existing file at path is then left as it
// was. The folder of path must exist.
void write_file_replacing(const std::filesystem::path& path, const FileBytes& head,
                          std::initializer_list<std::string_view> tail);

}  // namespace zip_repair::detail

// The engine's system calls, one source file per platform
// (platform_io_posix.cpp, platform_io_win.cpp); CMake picks the file.
// Everything else in the engine is portable and goes through these.
//
// Calls report failure by their return value; last_error() then gives the
// system's reason as UTF-8 text, and must be asked before any other call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace zip_repair::detail {

// The path as UTF-8 text, for messages and log lines on every platform
// (path::string() is the ANSI code page on Windows).
std::string utf8(const std::filesystem::path& path);

// A file descriptor or a Windows handle.
using NativeFile = std::intptr_t;
inline constexpr NativeFile NO_FILE = -1;

std::string last_error();

// What tells whether a file changed: another program's write moves the
// modification and change times, a truncation the size too.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the platform's own ticks
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

// What tells one file from every other on the system, however a path names
// it: its device and inode, or on Windows its volume's serial number and
// its file index.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// The id of the file or folder at path, links followed. False when there
// is none or it cannot be had.
bool file_id(const std::filesystem::path& path, FileId& id);

// Opens an existing file for reading only; others may go on reading,
// writing or renaming it. NO_FILE on failure: open_error() gives the reason,
// naming a folder as such on every platform.
NativeFile open_for_reading(const std::filesystem::path& path);
std::string open_error(const std::filesystem::path& path);

// The stamp of an open regular file. False with reason set when it cannot be
// had or the file is a folder or not a regular file.
bool regular_file_stamp(NativeFile file, FileStamp& stamp, std::string& reason);

// Reads up to count bytes at offset, whatever other threads read from the
// same file meanwhile. Returns the bytes read, 0 at the end, -1 on error.
long long read_at(NativeFile file, std::uint64_t offset, char* into, std::size_t count);

// Creates a new file for writing; fails if path exists (exists then true).
NativeFile create_new(const std::filesystem::path& path, bool& exists);
// Writes up to count bytes at the file's end. Returns the bytes written, -1 on error.
long long write_some(NativeFile file, const char* from, std::size_t count);
// Creates a new file for reading and writing at any offset that goes when it
// is closed, whatever happens to the program (where the system allows, at
// once: no name is left behind); fails if path exists (exists then true).
NativeFile create_scratch(const std::filesystem::path& path, bool& exists);
// Writes up to count bytes at offset. Returns the bytes written, -1 on error.
long long write_at(NativeFile file, std::uint64_t offset, const char* from, std::size_t count);
bool close_file(NativeFile file);
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

enum class KernelCopy { done, unsupported, failed, ended_early };

// Receives how many bytes a copy has moved so far.
using CopyProgress = std::function<void(std::uint64_t copied)>;
inline constexpr std::uint64_t COPY_PROGRESS_PIECE = std::uint64_t{32} << 20;

// Gives the heap's free memory back to the system where the C library
// keeps it otherwise (glibc keeps a thread's freed memory for that thread);
// nothing where it does not.
void release_free_memory();

// Copies the count bytes of from at offset to the end of to without passing
// them through this process, as cp does. "unsupported", having copied
// nothing, where the system or the pair of file systems cannot;
// "ended_early" when from holds fewer bytes than offset + count. With copied
// given, the bytes go in pieces of at most COPY_PROGRESS_PIECE, each told to it.
KernelCopy copy_in_kernel(NativeFile from, NativeFile to, std::uint64_t count,
                          std::uint64_t offset = 0, const CopyProgress& copied = {});

// Closes the file on every path; close() reports its own errors.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(NativeFile file) : file_(file) {}
    OpenFile(OpenFile&& other) noexcept : file_(std::exchange(other.file_, NO_FILE)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        std::swap(file_, other.file_);
        return *this;
    }
    ~OpenFile() {
        if (file_ != NO_FILE) {
            close_file(file_);
        }
    }
    NativeFile get() const { return file_; }
    bool close() { return close_file(std::exchange(file_, NO_FILE)); }

private:
    NativeFile file_ = NO_FILE;
};

}  // namespace zip_repair::detail

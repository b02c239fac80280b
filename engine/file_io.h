// The engine's files: an input opened for reading only, and a write that
// replaces its target only once every byte is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "archive_window.h"
#include "platform_io.h"

namespace zip_repair::detail {

// An archive opened for reading, read in pieces wherever it is needed: no
// part of it is held longer than a read. Another program may change it
// meanwhile; every read that comes up short, and ensure_unchanged(), then
// throw, so such a file gives an error rather than an inconsistent copy.
class InputFile final : public ByteSource {
public:
    // Throws ZipRepairError ("cannot read "<path>": <reason>") when the file
    // cannot be opened or is not a regular file.
    explicit InputFile(const std::filesystem::path& path);

    std::uint64_t size() const override { return stamp_.size; }
    void read(std::uint64_t offset, char* into, std::size_t count) const override;
    // Throws ZipRepairError if the file changed since it was opened.
    void ensure_unchanged() const;

    const std::filesystem::path& path() const { return path_; }
    NativeFile file() const { return file_.get(); }

private:
    std::filesystem::path path_;
    OpenFile file_;
    FileStamp stamp_;
};

// Bytes of an input file that a copy takes: length bytes from offset; or,
// without a file, bytes of its own, written as they are.
struct FileSpan {
    const InputFile* file = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string bytes{};  // without a file: length is their size
};

class ScratchFile;

// A copy of head, followed by more bytes, that replaces the file at path
// only once it is complete. head is one input file whole, or pieces of
// several taken in order. It is written to a new temporary file beside
// path (whose folder must exist), which is removed again unless commit()
// succeeds; an existing file at path is left as it was until then.
class ReplacingCopy {
public:
    // Creates the temporary file. Throws ZipRepairError.
    ReplacingCopy(const std::filesystem::path& path, const InputFile& head);
    ReplacingCopy(const std::filesystem::path& path, std::vector<FileSpan> head);
    ReplacingCopy(const ReplacingCopy&) = delete;
    ReplacingCopy& operator=(const ReplacingCopy&) = delete;
    ~ReplacingCopy();

    // Copies head's bytes, inside the kernel where the system can. It may
    // run on another thread while head is read elsewhere; copied, if given,
    // is told the bytes copied so far, at least every 32 MiB. Throws
    // ZipRepairError.
    void copy_head(const CopyProgress& copied = {});
    // After copy_head(): writes bytes after what is already there, for a
    // tail too large to pass to commit() at once. Throws ZipRepairError.
    void append(std::string_view bytes) { write_all(bytes); }
    // After copy_head(): copies a span of an input after what is already
    // there, inside the kernel where the system can. Throws ZipRepairError.
    void append_span(const FileSpan& span) { copy_span(span, {}); }
    // After copy_head(): copies the first length bytes of scratch after what
    // is already there, inside the kernel where the system can. Throws
    // ZipRepairError.
    void append_scratch(const ScratchFile& scratch, std::uint64_t length);
    // After copy_head(): writes the tail, makes sure no file of head changed
    // meanwhile, and renames the file over path. Throws ZipRepairError.
    void commit(std::initializer_list<std::string_view> tail);

private:
    void write_all(std::string_view part);
    void copy_span(const FileSpan& span, const CopyProgress& copied);

    const std::filesystem::path path_;
    const std::vector<FileSpan> head_;
    std::filesystem::path temporary_;
    OpenFile file_;
    bool committed_ = false;
};

// Bytes made for a copy and gone once they are in it: a file created beside
// a path (on the copy's file system, so that the kernel can copy from it),
// written in order, patched anywhere and read back, removed when closed.
// Throws ZipRepairError, naming the file, when it cannot be made, written or
// read.
class ScratchFile {
public:
    explicit ScratchFile(const std::filesystem::path& beside);
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Writes after what was written since the last rewind(), gathering
    // small pieces into larger writes.
    void append(std::string_view bytes);
    // Writing starts again at offset 0.
    void rewind();
    // The next count bytes are there already: writing goes on after them.
    void skip(std::uint64_t count);
    void write_at(std::uint64_t offset, std::string_view bytes);
    // Reads exactly count bytes at offset, all written before.
    void read(std::uint64_t offset, char* into, std::size_t count) const;
    // The bytes written since the last rewind().
    std::uint64_t written() const { return written_; }
    // The file, every byte written in it.
    NativeFile file() const;

private:
    void flush() const;
    void put(std::uint64_t offset, std::string_view bytes) const;

    std::filesystem::path path_;
    OpenFile file_;
    std::uint64_t written_ = 0;
    // Appended but not yet written, to end at written_.
    mutable std::string pending_;
};

// Creates a temporary file in folder and removes it again, as a copy
// written there would. Throws ZipRepairError when it cannot be created.
void ensure_writable(const std::filesystem::path& folder);

// The whole of ReplacingCopy on one thread: head's bytes and then the tail
// parts replace the file at path.
void write_file_replacing(const std::filesystem::path& path, const InputFile& head,
                          std::initializer_list<std::string_view> tail);
void write_file_replacing(const std::filesystem::path& path, std::vector<FileSpan> head,
                          std::initializer_list<std::string_view> tail);

}  // namespace zip_repair::detail

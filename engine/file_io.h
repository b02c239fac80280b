// The engine's files: an input opened for reading only, and a write that
// replaces its target only once every byte is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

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

// Writes head's bytes and then the tail parts to a new temporary file beside
// path, makes sure head did not change meanwhile, then renames the file over
// path. On any failure the temporary file is removed and ZipRepairError is
// thrown; an existing file at path is then left as it was. The folder of
// path must exist.
void write_file_replacing(const std::filesystem::path& path, const InputFile& head,
                          std::initializer_list<std::string_view> tail);

}  // namespace zip_repair::detail

/*
 * Reads inputs at given offsets and writes outputs through temporary files, turning failures of
 * the system calls into ZipRepairError with the path in the message. A replacing copy goes through
 * fixed stages: create a file beside the target, copy the head, add further bytes, then close,
 * check the inputs and rename. A scratch file gathers small appends in memory and writes them out
 * before anything else touches the file. Copies are tried in the kernel first and fall back to a
 * buffer in pieces.
 */
#include "file_io.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

// The piece a copy without the kernel's help moves at a time.
constexpr std::size_t COPY_CHUNK = std::size_t{1} << 20;
// The most a scratch file gathers before it writes.
constexpr std::size_t SCRATCH_GATHER = 256 * 1024;

std::string quoted(const std::filesystem::path& path) { return '"' + utf8(path) + '"'; }

[[noreturn]] void fail(const char* action, const std::filesystem::path& path,
                       const std::string& reason) {
    throw ZipRepairError(std::string(action) + ' ' + quoted(path) + ": " + reason);
}

[[noreturn]] void fail_changed(const std::filesystem::path& path) {
    fail("cannot repair", path, "another program changed the file while it was being repaired");
}

// Four draws give four digits each, 16 in all, lowest digit first: a draw ending in 12ab adds
// "ba21".
std::string random_suffix() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device source;
    std::string suffix;
    for (int k = 0; k < 4; ++k) {
        for (unsigned value = source(), d = 0; d < 4; ++d, value >>= 4) {
            suffix.push_back(HEX[value & 0xF]);
        }
    }
    return suffix;
}

// A dot name beside the target: the rename then stays on one file system,
// and file managers hide the file while it is written. create makes it.
template <typename Create>
OpenFile create_beside(const std::filesystem::path& path, std::filesystem::path& temporary,
                       const Create& create) {
    // Only a name that is already taken leads to another try, up to 100 in all; any other failure
    // throws at once. For a.zip the name is .a.zip., the 16 digits and .tmp.
    for (int attempt = 0;; ++attempt) {
        const std::string suffix = random_suffix();
        std::u8string name = u8".";
        name.append(path.filename().u8string()).append(u8".");
        name.append(suffix.begin(), suffix.end()).append(u8".tmp");
        temporary = path;
        temporary.replace_filename(name);
        bool exists = false;
        const NativeFile file = create(temporary, exists);
        if (file != NO_FILE) {
            return OpenFile(file);
        }
        if (!exists || attempt == 99) {
            fail("cannot write", temporary, last_error());
        }
    }
}

OpenFile create_temporary_beside(const std::filesystem::path& path,
                                 std::filesystem::path& temporary) {
    return create_beside(path, temporary, create_new);
}

}  // namespace

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

InputFile::InputFile(const std::filesystem::path& path)
    : path_(path), file_(open_for_reading(path)) {
    if (file_.get() == NO_FILE) {
        // Taken at once, before any other call can overwrite the reason.
        fail("cannot read", path_, open_error(path_));
    }
    // The stamp is taken from the open file, not from its path, so it describes the very file that
    // is read later.
    std::string reason;
    if (!regular_file_stamp(file_.get(), stamp_, reason)) {
        fail("cannot read", path_, reason);
    }
}

void InputFile::read(std::uint64_t offset, char* into, std::size_t count) const {
    while (count > 0) {
        // A read may return fewer bytes than asked for, so the loop goes on from where it stopped
        // until count is used up.
        const long long got = read_at(file_.get(), offset, into, count);
        if (got < 0) {
            fail("cannot read", path_, last_error());
        }
        if (got == 0) {
            fail_changed(path_);  // shorter than when it was opened
        }
        offset += static_cast<std::uint64_t>(got);
        into += got;
        count -= static_cast<std::size_t>(got);
    }
}

void InputFile::ensure_unchanged() const {
    FileStamp now;
    std::string reason;
    // A stamp that can no longer be taken counts as a change too.
    if (!regular_file_stamp(file_.get(), now, reason) || now != stamp_) {
        fail_changed(path_);
    }
}

// path_ must stay declared before file_: create_beside() stores the chosen name in it while file_
// is being initialized.
ScratchFile::ScratchFile(const std::filesystem::path& beside)
    : file_(create_beside(beside, path_, create_scratch)) {}

void ScratchFile::append(std::string_view bytes) {
    // Pending bytes go out first when the new ones would not fit. With 200 KiB pending, another
    // 100 KiB writes the 200 and starts gathering anew.
    if (pending_.size() + bytes.size() > SCRATCH_GATHER) {
        flush();
    }
    if (bytes.size() >= SCRATCH_GATHER) {
        // A piece this large has just caused a flush if anything was pending, so written_ is
        // exactly where it belongs.
        put(written_, bytes);
    } else {
        pending_ += bytes;
    }
    written_ += bytes.size();
}

void ScratchFile::rewind() {
    // Must come before written_ changes, because flush() works out the place of the pending bytes
    // from it. The file is not shortened, so older bytes stay until overwritten.
    flush();
    written_ = 0;
}

void ScratchFile::skip(std::uint64_t count) {
    flush();
    written_ += count;
}

void ScratchFile::write_at(std::uint64_t offset, std::string_view bytes) {
    // Without this, pending bytes for the same place would be written later and undo the patch.
    // written_ stays where it is, so appending is not disturbed.
    flush();
    put(offset, bytes);
}

NativeFile ScratchFile::file() const {
    flush();
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(pending_);  // read from now on, as a rule
    return file_.get();
}

void ScratchFile::flush() const {
    if (!pending_.empty()) {
        // Pending bytes end at written_: with 1000 written and 300 pending they go to offset 700.
        // They are cleared only once put() has succeeded.
        put(written_ - pending_.size(), pending_);
        pending_.clear();
    }
}

void ScratchFile::put(std::uint64_t offset, std::string_view bytes) const {
    while (!bytes.empty()) {
        // The qualifier is needed because the member write_at() hides the free function. A result
        // of zero counts as a failure, or the loop would never end.
        const long long put = detail::write_at(file_.get(), offset, bytes.data(), bytes.size());
        if (put <= 0) {
            fail("cannot write", path_, last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
}

void ScratchFile::read(std::uint64_t offset, char* into, std::size_t count) const {
    flush();
    std::string().swap(pending_);  // read from now on, as a rule
    while (count > 0) {
        const long long got = read_at(file_.get(), offset, into, count);
        if (got < 0) {
            fail("cannot read", path_, last_error());
        }
        if (got == 0) {
            fail("cannot read", path_, "the file ended early");
        }
        offset += static_cast<std::uint64_t>(got);
        into += got;
        count -= static_cast<std::size_t>(got);
    }
}

void ensure_writable(const std::filesystem::path& folder) {
    std::filesystem::path temporary;
    // "output" only lends its name to the temporary file; nothing called that is created.
    OpenFile file = create_temporary_beside(folder / "output", temporary);
    // The file is let go before it is removed, since Windows may refuse to delete one that is
    // open.
    file = OpenFile();
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
}

ReplacingCopy::ReplacingCopy(const std::filesystem::path& path, const InputFile& head)
    : ReplacingCopy(path, std::vector<FileSpan>{{&head, 0, head.size()}}) {}

// temporary_ must stay declared before file_, whose initializer fills it in.
ReplacingCopy::ReplacingCopy(const std::filesystem::path& path, std::vector<FileSpan> head)
    : path_(path), head_(std::move(head)), file_(create_temporary_beside(path, temporary_)) {}

ReplacingCopy::~ReplacingCopy() {
    if (!committed_) {
        file_ = OpenFile();
        // The overload with an error code does not throw for a failed removal, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
}

void ReplacingCopy::write_all(std::string_view part) {
    while (!part.empty()) {
        const long long put = write_some(file_.get(), part.data(), part.size());
        if (put < 0) {
            fail("cannot write", temporary_, last_error());
        }
        part.remove_prefix(static_cast<std::size_t>(put));
    }
}

void ReplacingCopy::copy_head(const CopyProgress& copied) {
    std::uint64_t before = 0;  // the earlier spans' bytes
    CopyProgress in_span;
    if (copied) {
        // Captures before by reference and so sees it grow: after a first span of 100 bytes, 50
        // bytes into the second are reported as 150. Without a callback in_span stays empty, and
        // copy_span() skips the reports.
        in_span = [&](std::uint64_t bytes) { copied(before + bytes); };
    }
    for (const FileSpan& span : head_) {
        copy_span(span, in_span);
        before += span.length;
    }
}

void ReplacingCopy::copy_span(const FileSpan& span, const CopyProgress& copied) {
    if (!span.file) {
        write_all(span.bytes);
        if (copied) {
            copied(span.bytes.size());
        }
        return;
    }
    const InputFile& input = *span.file;
    const KernelCopy copy =
        copy_in_kernel(input.file(), file_.get(), span.length, span.offset, copied);
    if (copy == KernelCopy::failed) {
        // Kept before ensure_unchanged(), whose own system calls could overwrite it. If the input
        // did change, that error is thrown instead of this one.
        const std::string reason = last_error();
        input.ensure_unchanged();  // a copy from a file cut short fails too
        fail("cannot write", temporary_, reason);
    }
    if (copy == KernelCopy::ended_early) {
        fail_changed(input.path());
    }
    if (copy == KernelCopy::unsupported) {
        const auto buffer = std::make_unique<char[]>(COPY_CHUNK);
        // Starts at the span's first byte, so unsupported must mean that nothing was copied yet. A
        // span of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB.
        for (std::uint64_t at = 0; at < span.length;) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, span.length - at));
            input.read(span.offset + at, buffer.get(), count);
            write_all({buffer.get(), count});
            at += count;
            if (copied) {
                copied(at);
            }
        }
    }
}

void ReplacingCopy::append_scratch(const ScratchFile& scratch, std::uint64_t length) {
    // scratch.file() writes out what is pending first, so the kernel finds all the bytes in the
    // file.
    const KernelCopy copy = copy_in_kernel(scratch.file(), file_.get(), length);
    if (copy == KernelCopy::failed) {
        fail("cannot write", temporary_, last_error());
    }
    if (copy == KernelCopy::ended_early) {
        fail("cannot write", temporary_, "its salvaged data ended early");
    }
    if (copy == KernelCopy::unsupported) {
        const auto buffer = std::make_unique<char[]>(COPY_CHUNK);
        for (std::uint64_t at = 0; at < length;) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, length - at));
            scratch.read(at, buffer.get(), count);
            write_all({buffer.get(), count});
            at += count;
        }
    }
}

// The order matters: the tail is written and the file closed before the inputs are checked, and
// the rename comes last, so a failure at any earlier step leaves the target alone.
void ReplacingCopy::commit(std::initializer_list<std::string_view> tail) {
    for (std::string_view part : tail) {
        write_all(part);
    }
    // Delayed write errors surface at close, so it is checked like a write.
    if (!file_.close()) {
        fail("cannot write", temporary_, last_error());
    }
    // What was copied is what was scanned only if nothing changed the input
    // in between.
    for (const FileSpan& span : head_) {
        // Spans that carry their own bytes have no file to check.
        if (span.file) {
            span.file->ensure_unchanged();
        }
    }
    if (!rename_replacing(temporary_, path_)) {
        fail("cannot replace", path_, last_error());
    }
    // Set only after the rename; if anything above throws, the destructor still removes the
    // temporary file.
    committed_ = true;
}

void write_file_replacing(const std::filesystem::path& path, const InputFile& head,
                          std::initializer_list<std::string_view> tail) {
    write_file_replacing(path, std::vector<FileSpan>{{&head, 0, head.size()}}, tail);
}

void write_file_replacing(const std::filesystem::path& path, std::vector<FileSpan> head,
                          std::initializer_list<std::string_view> tail) {
    // If either step below throws, leaving this scope removes the temporary file.
    ReplacingCopy copy(path, std::move(head));
    copy.copy_head();
    copy.commit(tail);
}

}  // namespace zip_repair::detail

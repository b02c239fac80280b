// The engine's system calls on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform_io.h"

namespace zip_repair::detail {

namespace {

// The largest single request; read() and write() take less than size_t.
constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;

int fd(NativeFile file) { return static_cast<int>(file); }

// Widens the seconds before multiplying, so a 32-bit time_t cannot overflow the product: 2 s and 5
// ns give 2,000,000,005.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::string last_error() { return std::generic_category().message(errno); }

NativeFile open_for_reading(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO named like an archive would wait for
    // a writer; it is refused as no regular file instead. Regular files
    // ignore the flag.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return file < 0 ? NO_FILE : file;
}

std::string open_error(const std::filesystem::path&) { return last_error(); }

// stat() follows symbolic links, so different names of one file give the same device and inode. On
// failure id stays as it was.
bool file_id(const std::filesystem::path& path, FileId& id) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    id.device = static_cast<std::uint64_t>(info.st_dev);
    id.inode = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

// Asks the open descriptor, not a path, so the stamp describes the file being read even if its
// name now leads elsewhere. stamp is set only on success, reason only on failure.
bool regular_file_stamp(NativeFile file, FileStamp& stamp, std::string& reason) {
    struct stat info {};
    if (::fstat(fd(file), &info) != 0) {
        reason = last_error();
        return false;
    }
    // A read-only open() of a directory succeeds, so directories are turned away here, with the
    // system's own wording.
    if (S_ISDIR(info.st_mode)) {
        reason = std::generic_category().message(EISDIR);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    stamp = FileStamp{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                      nanoseconds(info.st_ctim)};
    return true;
}

// pread() leaves the descriptor's position alone, so concurrent reads do not disturb each other.
// The result may be less than count, 0 at the end of the file, or -1 with errno set.
long long read_at(NativeFile file, std::uint64_t offset, char* into, std::size_t count) {
    ssize_t got;
    do {
        got = ::pread(fd(file), into, std::min(count, IO_CHUNK), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

NativeFile create_new(const std::filesystem::path& path, bool& exists) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // errno means something only after a failure; a successful open() may leave an old EEXIST in
    // it.
    exists = file < 0 && errno == EEXIST;
    return file < 0 ? NO_FILE : file;
}

// Writes at the descriptor's current position and may take less than asked: of 3 GiB, one call
// accepts at most 1 GiB. The caller has to go on from the returned count.
long long write_some(NativeFile file, const char* from, std::size_t count) {
    ssize_t put;
    do {
        put = ::write(fd(file), from, std::min(count, IO_CHUNK));
    } while (put < 0 && errno == EINTR);
    return put;
}

NativeFile create_scratch(const std::filesystem::path& path, bool& exists) {
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    exists = file < 0 && errno == EEXIST;
    if (file >= 0) {
        ::unlink(path.c_str());  // open files outlive their names here
    }
    return file < 0 ? NO_FILE : file;
}

long long write_at(NativeFile file, std::uint64_t offset, const char* from, std::size_t count) {
    ssize_t put;
    do {
        put = ::pwrite(fd(file), from, std::min(count, IO_CHUNK), static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    return put;
}

bool close_file(NativeFile file) { return ::close(fd(file)) == 0; }

// Replaces an existing target in one step, but only within one file system; across two, rename()
// fails.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Reads from from_offset but writes at the current position of to, which advances, so the bytes
// follow what was written before.
KernelCopy copy_in_kernel(NativeFile from, NativeFile to, std::uint64_t count,
                          std::uint64_t from_offset, const CopyProgress& progress) {
#ifdef __linux__
    // Pieces of 32 MiB keep the kernel's speed and let progress move.
    const std::uint64_t piece = progress ? COPY_PROGRESS_PIECE : IO_CHUNK;
    // Its own offset, whatever the descriptor's.
    off_t offset = static_cast<off_t>(from_offset);
    // Counts what really arrived, as a call may copy less than requested. With full 32 MiB pieces,
    // 70 MiB goes as 32, 32 and 6; a count of 0 is done at once.
    for (std::uint64_t copied = 0; copied < count;) {
        const std::size_t request =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - copied, piece));
        const ssize_t n = ::copy_file_range(fd(from), &offset, fd(to), nullptr, request, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                                     errno == EINVAL || errno == EBADF;
            // Once bytes have moved, the position of to has too, so a fallback starting over would
            // duplicate them; that case is reported as failed.
            return copied == 0 && unsupported ? KernelCopy::unsupported : KernelCopy::failed;
        }
        if (n == 0) {
            return KernelCopy::ended_early;
        }
        copied += static_cast<std::uint64_t>(n);
        if (progress) {
            progress(copied);
        }
    }
    return KernelCopy::done;
#else
    (void)from;
    (void)to;
    (void)count;
    (void)from_offset;
    (void)progress;
    return KernelCopy::unsupported;
#endif
}

}  // namespace zip_repair::detail

#include "platform_io.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "zip_repair.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace zip_repair::detail {

namespace {

// The largest single read or write request; both APIs take less than size_t.
constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;

std::string quoted(const std::filesystem::path& path) { return '"' + utf8(path) + '"'; }

[[noreturn]] void fail(const char* action, const std::filesystem::path& path,
                       const std::string& reason) {
    throw ZipRepairError(std::string(action) + ' ' + quoted(path) + ": " + reason);
}

#ifdef _WIN32

using Handle = HANDLE;
const Handle NO_HANDLE = INVALID_HANDLE_VALUE;

// FormatMessage ends its text with ".\r\n"; the messages put it mid-sentence.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// The system's wording, in the user's language. std::system_category()
// gives it in the ANSI code page, which is not UTF-8 outside English.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) {
        return "system error " + std::to_string(code);
    }
    const int wide_length = static_cast<int>(length);
    std::string utf8(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text, wide_length,
                                                                  nullptr, 0, nullptr, nullptr)),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wide_length, utf8.data(), static_cast<int>(utf8.size()),
                        nullptr, nullptr);
    LocalFree(text);
    return trimmed(std::move(utf8));
}

std::string last_error() { return system_message(GetLastError()); }

Handle open_for_reading(const std::filesystem::path& path) {
    // Others may go on reading, writing or renaming the file meanwhile.
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// A folder cannot be opened as a file; Windows calls that "access denied".
std::string open_error(const std::filesystem::path& path) {
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::make_error_code(std::errc::is_a_directory).message();
    }
    return system_message(code);
}

// Inputs are always read into memory of their own here, so nothing needs to
// notice later changes to them.
struct Stamp {};

bool current_stamp(Handle, Stamp&) { return true; }

bool same_stamp(const Stamp&, const Stamp&) { return true; }

void* map_guarded(Handle, std::size_t, int& slot) {
    slot = -1;
    return nullptr;
}

void unmap_guarded(void*, std::size_t, int) {}

bool guard_faulted(int) { return false; }

enum class KernelCopy { done, unsupported, failed, ended_early };

KernelCopy copy_in_kernel(Handle, Handle, std::size_t) { return KernelCopy::unsupported; }

bool regular_file_size(Handle file, std::uint64_t& size, Stamp&, std::string& reason) {
    if (GetFileType(file) != FILE_TYPE_DISK) {
        reason = "not a regular file";
        return false;
    }
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length)) {
        reason = last_error();
        return false;
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

// Returns the bytes read, 0 at the end, or -1 on error.
long long read_some(Handle file, char* into, std::size_t count) {
    DWORD got = 0;
    if (!ReadFile(file, into, static_cast<DWORD>(std::min(count, IO_CHUNK)), &got, nullptr)) {
        return -1;
    }
    return got;
}

long long write_some(Handle file, const char* from, std::size_t count) {
    DWORD put = 0;
    if (!WriteFile(file, from, static_cast<DWORD>(std::min(count, IO_CHUNK)), &put, nullptr)) {
        return -1;
    }
    return put;
}

bool close_file(Handle file) { return CloseHandle(file) != 0; }

Handle create_new(const std::filesystem::path& path, bool& exists) {
    const Handle file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    exists = file == NO_HANDLE && GetLastError() == ERROR_FILE_EXISTS;
    return file;
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void* allocate(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release(void* base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }

char* usable_start(void* base) { return static_cast<char*>(base); }

#else

using Handle = int;
constexpr Handle NO_HANDLE = -1;

std::string last_error() { return std::generic_category().message(errno); }

Handle open_for_reading(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string open_error(const std::filesystem::path&) { return last_error(); }

// What tells whether a file changed: another program's write moves the
// modification and change times, a truncation the size too.
struct Stamp {
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

Stamp stamp_of(const struct stat& info) { return Stamp{info.st_size, info.st_mtim, info.st_ctim}; }

bool current_stamp(Handle file, Stamp& stamp) {
    struct stat info {};
    if (::fstat(file, &info) != 0) {
        return false;
    }
    stamp = stamp_of(info);
    return true;
}

bool same_stamp(const Stamp& a, const Stamp& b) {
    const auto same_time = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.size == b.size && same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

bool regular_file_size(Handle file, std::uint64_t& size, Stamp& stamp, std::string& reason) {
    struct stat info {};
    if (::fstat(file, &info) != 0) {
        reason = last_error();
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        reason = std::generic_category().message(EISDIR);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    stamp = stamp_of(info);
    return true;
}

// Mapped inputs and SIGBUS. Touching a page of a mapping whose file another
// program has cut short raises SIGBUS, which would end the process. While an
// input is mapped its range is registered here; the handler answers a fault
// inside a registered range by mapping a page of zeros over the lost one and
// marking the range, so the access completes and the repair fails cleanly
// in ensure_unchanged(). Faults anywhere else go on to the previous handler,
// or to the default action. Only lock-free atomics and system calls are used
// in the handler.
struct GuardSlot {
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};

constexpr int GUARD_SLOTS = 32;
GuardSlot guard_slots[GUARD_SLOTS];
struct sigaction previous_sigbus {};
std::uintptr_t guard_page_size = 4096;

void on_sigbus(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guard_slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin != 0 && address >= begin && address < slot.end.load(std::memory_order_acquire)) {
            slot.faulted.store(true);
            void* page = reinterpret_cast<void*>(address & ~(guard_page_size - 1));
            if (::mmap(page, guard_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                       -1, 0) != MAP_FAILED) {
                return;
            }
        }
    }
    if ((previous_sigbus.sa_flags & SA_SIGINFO) != 0 && previous_sigbus.sa_sigaction != nullptr) {
        previous_sigbus.sa_sigaction(signal, info, context);
        return;
    }
    if ((previous_sigbus.sa_flags & SA_SIGINFO) == 0 && previous_sigbus.sa_handler != SIG_DFL &&
        previous_sigbus.sa_handler != SIG_IGN) {
        previous_sigbus.sa_handler(signal);
        return;
    }
    // Not ours: the default action, as if this handler had never been there.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::raise(signal);
}

bool install_guard() {
    static const bool installed = [] {
        guard_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous_sigbus) == 0;
    }();
    return installed;
}

// Maps the whole file read-only and registers it with the guard; nullptr
// where that cannot be done, and the file is read instead.
void* map_guarded(Handle file, std::size_t size, int& slot) {
    slot = -1;
    if (!install_guard()) {
        return nullptr;
    }
    for (int k = 0; k < GUARD_SLOTS && slot < 0; ++k) {
        bool free = false;
        if (guard_slots[k].taken.compare_exchange_strong(free, true)) {
            slot = k;
        }
    }
    if (slot < 0) {
        return nullptr;
    }
    // Not populated: the scan jumps from header to header and touches few
    // pages, and the copy is made by the kernel.
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    GuardSlot& guard = guard_slots[slot];
    if (base == MAP_FAILED) {
        guard.taken.store(false);
        slot = -1;
        return nullptr;
    }
    guard.faulted.store(false);
    guard.end.store(reinterpret_cast<std::uintptr_t>(base) + size, std::memory_order_release);
    guard.begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    return base;
}

void unmap_guarded(void* base, std::size_t size, int slot) {
    GuardSlot& guard = guard_slots[slot];
    guard.begin.store(0, std::memory_order_release);
    guard.end.store(0, std::memory_order_release);
    ::munmap(base, size);
    guard.taken.store(false);
}

bool guard_faulted(int slot) { return guard_slots[slot].faulted.load(); }

enum class KernelCopy { done, unsupported, failed, ended_early };

// Copies the first count bytes of from to the end of to without passing them
// through this process, as cp does: much cheaper than writing them out of
// the mapping. Says "unsupported", having copied nothing, where the system
// or the pair of file systems cannot.
KernelCopy copy_in_kernel(Handle from, Handle to, std::size_t count) {
#ifdef __linux__
    off_t offset = 0;  // its own offset, whatever the descriptor's
    for (std::size_t copied = 0; copied < count;) {
        const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, count - copied, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                                     errno == EINVAL || errno == EBADF;
            return copied == 0 && unsupported ? KernelCopy::unsupported : KernelCopy::failed;
        }
        if (n == 0) {
            return KernelCopy::ended_early;
        }
        copied += static_cast<std::size_t>(n);
    }
    return KernelCopy::done;
#else
    (void)from;
    (void)to;
    (void)count;
    return KernelCopy::unsupported;
#endif
}

long long read_some(Handle file, char* into, std::size_t count) {
    ssize_t got;
    do {
        got = ::read(file, into, std::min(count, IO_CHUNK));
    } while (got < 0 && errno == EINTR);
    return got;
}

long long write_some(Handle file, const char* from, std::size_t count) {
    ssize_t put;
    do {
        put = ::write(file, from, std::min(count, IO_CHUNK));
    } while (put < 0 && errno == EINTR);
    return put;
}

bool close_file(Handle file) { return ::close(file) == 0; }

Handle create_new(const std::filesystem::path& path, bool& exists) {
    const Handle file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    exists = file < 0 && errno == EEXIST;
    return file;
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Filling a fresh buffer faults in every 4 KiB page one at a time, which
// costs more than the read itself on large archives; transparent huge pages
// cut that five hundredfold. The mapping is over-reserved by one huge page
// so that the buffer can start on a huge-page boundary.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

void* allocate(std::size_t size) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    ::madvise(base, size, MADV_HUGEPAGE);  // only a hint; without it the buffer still works
#endif
    return base;
}

void release(void* base, std::size_t size) { ::munmap(base, size); }

char* usable_start(void* base) {
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    return static_cast<char*>(base) + (HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE;
}

#endif

std::size_t reservation_for(std::size_t size) {
#ifdef _WIN32
    return size;
#else
    return size + HUGE_PAGE;
#endif
}

// Closes the handle on every path; close() reports its own errors.
class OpenFile {
public:
    explicit OpenFile(Handle handle) : handle_(handle) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (handle_ != NO_HANDLE) {
            close_file(handle_);
        }
    }
    Handle get() const { return handle_; }
    bool close() { return close_file(std::exchange(handle_, NO_HANDLE)); }

private:
    Handle handle_;
};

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

}  // namespace

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

struct FileBytes::State {
    // The reason a failed open gives is taken at once, before any other call
    // can overwrite errno or the thread's last error.
    explicit State(std::filesystem::path path_)
        : path(std::move(path_)), file(open_for_reading(path)) {
        if (file.get() == NO_HANDLE) {
            open_failure = open_error(path);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (mapped) {
            unmap_guarded(base, reserved, guard_slot);
        } else if (base != nullptr) {
            release(base, reserved);
        }
    }

    std::filesystem::path path;
    OpenFile file;  // stays open while mapped, for the check after the copy
    std::string open_failure;
    Stamp stamp;
    char* data = nullptr;
    std::size_t size = 0;
    void* base = nullptr;      // what to unmap or release
    std::size_t reserved = 0;  // its length
    bool mapped = false;
    int guard_slot = -1;
};

FileBytes::FileBytes() = default;
FileBytes::FileBytes(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileBytes::FileBytes(FileBytes&& other) noexcept = default;
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept = default;
FileBytes::~FileBytes() = default;

std::string_view FileBytes::view() const {
    return state_ ? std::string_view(state_->data, state_->size) : std::string_view();
}

void FileBytes::ensure_unchanged() const {
    if (!state_ || !state_->mapped) {
        return;  // a copy of its own cannot change
    }
    Stamp now;
    if (guard_faulted(state_->guard_slot) || !current_stamp(state_->file.get(), now) ||
        !same_stamp(now, state_->stamp)) {
        fail("cannot repair", state_->path,
             "another program changed the file while it was being repaired");
    }
}

FileBytes read_whole_file(const std::filesystem::path& path) {
    auto state = std::make_unique<FileBytes::State>(path);
    const Handle file = state->file.get();
    if (file == NO_HANDLE) {
        fail("cannot read", path, state->open_failure);
    }
    std::uint64_t size = 0;
    std::string reason;
    if (!regular_file_size(file, size, state->stamp, reason)) {
        fail("cannot read", path, reason);
    }
    if (size > SIZE_MAX - reservation_for(0)) {
        fail("cannot read", path, "the file is too large for this computer's memory");
    }
    if (size == 0) {
        return FileBytes(std::move(state));
    }
    state->size = static_cast<std::size_t>(size);
    state->base = map_guarded(file, state->size, state->guard_slot);
    if (state->base != nullptr) {
        state->mapped = true;
        state->reserved = state->size;
        state->data = static_cast<char*>(state->base);
        return FileBytes(std::move(state));
    }

    state->reserved = reservation_for(state->size);
    state->base = allocate(state->reserved);
    if (state->base == nullptr) {
        fail("cannot read", path,
             "not enough memory to hold its " + std::to_string(size) + " bytes");
    }
    state->data = usable_start(state->base);
    // A file that grows meanwhile is read as it was when opened; one that
    // shrinks cannot be copied consistently.
    for (std::size_t got = 0; got < state->size;) {
        const long long count = read_some(file, state->data + got, state->size - got);
        if (count < 0) {
            fail("cannot read", path, last_error());
        }
        if (count == 0) {
            fail("cannot read", path, "the file became shorter while it was being read");
        }
        got += static_cast<std::size_t>(count);
    }
    if (!state->file.close()) {
        fail("cannot read", path, last_error());
    }
    return FileBytes(std::move(state));
}

void write_file_replacing(const std::filesystem::path& path, const FileBytes& head,
                          std::initializer_list<std::string_view> tail) {
    std::filesystem::path temporary;
    std::optional<OpenFile> file;
    for (int attempt = 0; !file; ++attempt) {
        // A dot name beside the target: the rename then stays on one file
        // system, and file managers hide the file while it is written.
        const std::string suffix = random_suffix();
        std::u8string name = u8".";
        name.append(path.filename().u8string()).append(u8".");
        name.append(suffix.begin(), suffix.end()).append(u8".tmp");
        temporary = path;
        temporary.replace_filename(name);
        bool exists = false;
        const Handle handle = create_new(temporary, exists);
        if (handle != NO_HANDLE) {
            file.emplace(handle);
        } else if (!exists || attempt == 99) {
            fail("cannot write", temporary, last_error());
        }
    }
    const auto write_all = [&](std::string_view part) {
        while (!part.empty()) {
            const long long put = write_some(file->get(), part.data(), part.size());
            if (put < 0) {
                const std::string reason = last_error();
                head.ensure_unchanged();  // a write from a mapping cut short fails too
                fail("cannot write", temporary, reason);
            }
            part.remove_prefix(static_cast<std::size_t>(put));
        }
    };
    try {
        const FileBytes::State* input = head.state_.get();
        KernelCopy copy = KernelCopy::unsupported;
        if (input != nullptr && input->mapped) {
            copy = copy_in_kernel(input->file.get(), file->get(), input->size);
        }
        if (copy == KernelCopy::failed) {
            const std::string reason = last_error();
            head.ensure_unchanged();
            fail("cannot write", temporary, reason);
        }
        if (copy == KernelCopy::ended_early) {
            head.ensure_unchanged();
            fail("cannot read", input->path, "the file became shorter while it was being copied");
        }
        if (copy == KernelCopy::unsupported) {
            write_all(head.view());
        }
        for (std::string_view part : tail) {
            write_all(part);
        }
        // Delayed write errors surface at close, so it is checked like a write.
        if (!file->close()) {
            fail("cannot write", temporary, last_error());
        }
        // The kernel copied what the file held then, which is what was
        // scanned only if nothing changed it in between.
        head.ensure_unchanged();
        if (!rename_replacing(temporary, path)) {
            fail("cannot replace", path, last_error());
        }
    } catch (...) {
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

}  // namespace zip_repair::detail

// The engine's system calls on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform_io.h"

namespace zip_repair::detail {

namespace {

// The largest single request; ReadFile and WriteFile take a DWORD.
constexpr std::size_t IO_CHUNK = std::size_t{1} << 30;

HANDLE handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile native(HANDLE file) {
    return file == INVALID_HANDLE_VALUE ? NO_FILE : reinterpret_cast<NativeFile>(file);
}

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

std::int64_t ticks(const LARGE_INTEGER& time) { return time.QuadPart; }

}  // namespace

std::string last_error() { return system_message(GetLastError()); }

bool file_id(const std::filesystem::path& path, FileId& id) {
    // No access asked for: only the file's information is read. Backup
    // semantics let a folder be opened too.
    const HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!got) {
        return false;
    }
    id.device = info.dwVolumeSerialNumber;
    id.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return true;
}

NativeFile open_for_reading(const std::filesystem::path& path) {
    return native(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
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

bool regular_file_stamp(NativeFile file, FileStamp& stamp, std::string& reason) {
    if (GetFileType(handle(file)) != FILE_TYPE_DISK) {
        reason = "not a regular file";
        return false;
    }
    LARGE_INTEGER length;
    FILE_BASIC_INFO times{};
    if (!GetFileSizeEx(handle(file), &length) ||
        !GetFileInformationByHandleEx(handle(file), FileBasicInfo, &times, sizeof times)) {
        reason = last_error();
        return false;
    }
    stamp = FileStamp{static_cast<std::uint64_t>(length.QuadPart), ticks(times.LastWriteTime),
                      ticks(times.ChangeTime)};
    return true;
}

long long read_at(NativeFile file, std::uint64_t offset, char* into, std::size_t count) {
    // An explicit offset on a synchronous handle: other threads' reads of the
    // same handle cannot move it.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle(file), into, static_cast<DWORD>(std::min(count, IO_CHUNK)), &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

NativeFile create_new(const std::filesystem::path& path, bool& exists) {
    // Shared for deletion only, so that a program stopped at once can still
    // remove its unfinished copy: the file then goes when the handle closes.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    exists = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
    return native(file);
}

long long write_some(NativeFile file, const char* from, std::size_t count) {
    DWORD put = 0;
    if (!WriteFile(handle(file), from, static_cast<DWORD>(std::min(count, IO_CHUNK)), &put,
                   nullptr)) {
        return -1;
    }
    return put;
}

NativeFile create_scratch(const std::filesystem::path& path, bool& exists) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    exists = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
    return native(file);
}

long long write_at(NativeFile file, std::uint64_t offset, const char* from, std::size_t count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (!WriteFile(handle(file), from, static_cast<DWORD>(std::min(count, IO_CHUNK)), &put, &at)) {
        return -1;
    }
    return put;
}

bool close_file(NativeFile file) { return CloseHandle(handle(file)) != 0; }

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void release_free_memory() {}  // the Windows heap decommits large freed blocks itself

// CopyFile2 cannot append to the exclusively created temporary file, and
// copying into a second name would reopen the race the exclusive creation
// closes; the bounded read and write loop serves instead.
KernelCopy copy_in_kernel(NativeFile, NativeFile, std::uint64_t, std::uint64_t,
                          const CopyProgress&) {
    return KernelCopy::unsupported;
}

}  // namespace zip_repair::detail

/*
 * Serves the command line through the Win32 API, turning UTF-16 arguments into UTF-8 and sending
 * text to a console as UTF-16 but to a file or pipe as bytes. Output and the terminal queries look
 * up the stream's handle on each call. Ctrl+C arrives on a system thread that shares an atomic
 * flag and two stored callbacks with the other threads.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform.h"

namespace cli {
namespace {

std::atomic<bool> interrupted{false};
std::function<void()> first_interrupt;
std::function<void()> second_interrupt;

std::string utf8(const wchar_t* text) {
    // Length -1 makes the count include the terminating null: "ab" gives 3, empty text 1, failure
    // 0.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

HANDLE handle_of(Stream stream) {
    return GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, which is how redirected output is told from a
    // console.
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT) {
        return FALSE;  // the system's default: end the process
    }
    // exchange returns the old value, so of two events handled at once exactly one counts as the
    // first.
    if (!interrupted.exchange(true)) {
        first_interrupt();
        return TRUE;
    }
    second_interrupt();
    TerminateProcess(GetCurrentProcess(), 130);
    return TRUE;
}

}  // namespace

void prepare_standard_streams() {}

std::vector<std::string> utf8_arguments(int, char**) {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (arguments == nullptr) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        out.push_back(utf8(arguments[k]));
    }
    // The pointer array and its strings are one block, so this single call frees both, after the
    // copies are made.
    LocalFree(arguments);
    return out;
}

void write_text(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::out ? stdout : stderr;
    const HANDLE handle = handle_of(stream);
    if (!is_console(handle)) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        return;
    }
    // A console shows bytes in its own code page; characters need no page.
    std::fflush(file);
    const int length = static_cast<int>(text.size());
    // The length is passed because a view need not end in a null; the count then includes no
    // terminator.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

bool is_terminal(Stream stream) { return is_console(handle_of(stream)); }

std::size_t terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle_of(Stream::err), &info)) {
        return 0;
    }
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void watch_interrupts(std::function<void()> on_first, std::function<void()> on_second) {
    // Both callbacks are stored before the handler is registered, since an event may call them
    // immediately afterwards.
    first_interrupt = std::move(on_first);
    second_interrupt = std::move(on_second);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupt_requested() { return interrupted.load(); }

}  // namespace cli

// What the command line needs from the system, one source file per platform
// (platform_posix.cpp, platform_windows.cpp); CMake picks the file. The rest
// of the program is portable and goes through these.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Called first in main. POSIX: a closed descriptor 0, 1 or 2 is opened on
// /dev/null, so that no archive the program opens takes its number and
// receives what is printed.
void prepare_standard_streams();

// The program's arguments as UTF-8, its own name first. On Windows they are
// taken from the wide command line, since argv holds them in the ANSI code
// page, which cannot spell every file name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

enum class Stream { out, err };

// Writes UTF-8 text and flushes it: as bytes to a file or pipe, and on a
// Windows console as characters, whatever its code page.
void write_text(Stream stream, std::string_view text);

// Whether the stream is a terminal (a console on Windows), and the width of
// the one standard error shows on, in columns: 0 when unknown.
bool is_terminal(Stream stream);
std::size_t terminal_columns();

// Ctrl+C. The first sets the flag interrupt_requested() reads and calls
// on_first; the second calls on_second and ends the process at once with
// exit status 130. Both run on threads of their own, on_second without
// waiting for on_first to return. Call before any other
// thread is started: on POSIX the signal is then blocked in every thread but
// that one, so no system call of the repair is cut short by it.
void watch_interrupts(std::function<void()> on_first, std::function<void()> on_second);
bool interrupt_requested();

}  // namespace cli

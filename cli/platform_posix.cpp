#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform.h"

namespace cli {
namespace {

std::atomic<bool> interrupted{false};

}  // namespace

void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number, which is fd.
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) {
                close(opened);
            }
        }
    }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void write_text(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

bool is_terminal(Stream stream) {
    return isatty(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::size_t terminal_columns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void watch_interrupts(std::function<void()> on_first, std::function<void()> on_second) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_first = std::move(on_first), on_second = std::move(on_second)] {
        int signal = 0;
        while (sigwait(&set, &signal) == 0) {
            if (!interrupted.exchange(true)) {
                // On a thread of its own: were its message held up by a
                // full pipe, the second Ctrl+C must still be taken at once.
                std::thread(on_first).detach();
            } else {
                on_second();
                _exit(130);
            }
        }
    }).detach();
}

bool interrupt_requested() { return interrupted.load(); }

}  // namespace cli

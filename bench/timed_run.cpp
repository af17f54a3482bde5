// Runs a command and writes, on one line to the file OUT, its wall seconds (from just
// before the start to its end), its user and system CPU seconds and its peak resident
// size in KB. Nothing else runs between the two clock readings, where a
// timing from the shell would count the start of `date` and of /usr/bin/time too,
// which is much of a run that lasts a few hundredths of a second.
//
//   timed_run OUT COMMAND [ARGS...]   the figures go to the file OUT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: timed_run OUT COMMAND [ARGS...]\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "timed_run: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    if (int e = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ); e != 0) {
        std::fprintf(stderr, "timed_run: %s: %s\n", argv[2], std::strerror(e));
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) {
            std::fprintf(stderr, "timed_run: wait: %s\n", std::strerror(errno));
            return 2;
        }
    clock_gettime(CLOCK_MONOTONIC, &end);
    std::fprintf(out, "%.4f %.3f %.3f %ld\n", seconds(end) - seconds(start),
                 seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
    std::fclose(out);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

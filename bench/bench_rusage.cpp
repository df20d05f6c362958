// bench_rusage COMMAND ARGS...: runs the command and prints its wall time and
// peak resident memory ("seconds=... peak_kb=...") on standard error.
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "seconds=%.4f peak_kb=%ld\n", s, u.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The machine's raw bound for what cuboid does, without MPI:
//   raw_io io FILE BYTES CHUNK   one process writes BYTES to FILE with plain
//                                sequential write(2) calls of CHUNK bytes,
//                                reads them back the same way, removes FILE
//   raw_io memory BYTES          first-touches two blocks of BYTES of fresh
//                                memory (small pages, then huge pages) and
//                                compares the two blocks once
// Prints "name seconds" lines.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

[[noreturn]] static void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// Fresh anonymous memory, 2 MiB aligned so that huge pages can back all of it.
static char* fresh(std::size_t bytes, bool huge)
{
    const std::size_t align = std::size_t(2) << 20;
    void* p = mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) fail("mmap");
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(align - 1);
    char* aligned = reinterpret_cast<char*>(start);
    madvise(aligned, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    return aligned;
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "io") == 0) {
        const char* path = argv[2];
        const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
        const std::size_t chunk = std::strtoull(argv[4], nullptr, 10);
        char* buffer = static_cast<char*>(std::malloc(chunk));
        if (buffer == nullptr) fail("malloc");
        std::memset(buffer, 1, chunk);

        double t0 = now();
        int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) fail("open");
        for (std::size_t done = 0; done < bytes;) {
            const std::size_t n = bytes - done < chunk ? bytes - done : chunk;
            const ssize_t w = write(fd, buffer, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail("write");
            done += std::size_t(w);
        }
        if (close(fd) != 0) fail("close");
        double t1 = now();
        fd = open(path, O_RDONLY);
        if (fd < 0) fail("open");
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t r = read(fd, buffer, chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) fail("read");
            done += std::size_t(r);
        }
        close(fd);
        double t2 = now();
        unlink(path);
        std::printf("write %.6f\nread %.6f\n", t1 - t0, t2 - t1);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "memory") == 0) {
        const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
        for (int huge = 0; huge < 2; ++huge) {
            char* a = fresh(bytes, huge);
            char* b = fresh(bytes, huge);
            double t0 = now();
            std::memset(a, 1, bytes);
            std::memset(b, 1, bytes);
            double t1 = now();
            // Both blocks read once: the memory-bandwidth cost of the comparison.
            const int differ = std::memcmp(a, b, bytes);
            double t2 = now();
            std::printf("%s %.6f\n", huge ? "touch_huge" : "touch_small", t1 - t0);
            std::printf("%s %.6f\n", huge ? "compare_huge" : "compare_small", t2 - t1);
            if (differ) return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: raw_io io FILE BYTES CHUNK | raw_io memory BYTES\n");
    return 2;
}

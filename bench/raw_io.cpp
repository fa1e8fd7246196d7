// The machine's raw bound for what cuboid does, without MPI:
//   raw_io io FILE BYTES CHUNK   one process writes BYTES to FILE with plain
//                                sequential write(2) calls of CHUNK bytes,
//                                reads them back the same way, removes FILE
//   raw_io memory BYTES          first-touches two blocks of BYTES of fresh
//                                memory (small pages, then huge pages) and
//                                compares the two blocks once
//   raw_io whole FILE BYTES CHUNK [huge]
//                                one process's whole work the way cuboid
//                                does it: fills a malloc'd block of BYTES,
//                                writes it to FILE in write(2) calls of
//                                CHUNK bytes, reads it back into a calloc'd
//                                block, compares the two, removes FILE;
//                                "huge" first asks huge pages for both blocks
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

// Writes BYTES to a new PATH in write(2) calls of CHUNK bytes, taken from
// data (which advances with the file) or, when step is false, from its first
// CHUNK bytes each time.
static void write_file(const char* path, const char* data, std::size_t bytes, std::size_t chunk,
                       bool step)
{
    const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) fail("open");
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = bytes - done < chunk ? bytes - done : chunk;
        const ssize_t w = write(fd, data + (step ? done : 0), n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("write");
        done += std::size_t(w);
    }
    if (close(fd) != 0) fail("close");
}

// Reads BYTES of PATH back in read(2) calls of CHUNK bytes, the same way.
static void read_file(const char* path, char* data, std::size_t bytes, std::size_t chunk,
                      bool step)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) fail("open");
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = bytes - done < chunk ? bytes - done : chunk;
        const ssize_t r = read(fd, data + (step ? done : 0), n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) fail("read");
        done += std::size_t(r);
    }
    close(fd);
}

// Huge-page advice on the whole pages inside a block, as cuboid once gave it.
static void advise_huge(void* block, std::size_t bytes)
{
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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
        write_file(path, buffer, bytes, chunk, false);
        double t1 = now();
        read_file(path, buffer, bytes, chunk, false);
        double t2 = now();
        unlink(path);
        std::printf("write %.6f\nread %.6f\n", t1 - t0, t2 - t1);
        return 0;
    }
    if ((argc == 5 || (argc == 6 && std::strcmp(argv[5], "huge") == 0)) &&
        std::strcmp(argv[1], "whole") == 0) {
        const char* path = argv[2];
        const std::size_t bytes = std::strtoull(argv[3], nullptr, 10) / 4 * 4;
        const std::size_t chunk = std::strtoull(argv[4], nullptr, 10);
        const bool huge = argc == 6;

        double t0 = now();
        std::int32_t* written = static_cast<std::int32_t*>(std::malloc(bytes));
        if (written == nullptr) fail("malloc");
        if (huge) advise_huge(written, bytes);
        // cuboid's values, in the same 32-bit arithmetic.
        for (std::size_t i = 0; i < bytes / 4; ++i)
            written[i] = std::int32_t(std::uint32_t(1) + std::uint32_t(i));
        double t1 = now();
        write_file(path, reinterpret_cast<const char*>(written), bytes, chunk, true);
        double t2 = now();
        std::int32_t* back = static_cast<std::int32_t*>(std::calloc(bytes, 1));
        if (back == nullptr) fail("calloc");
        if (huge) advise_huge(back, bytes);
        read_file(path, reinterpret_cast<char*>(back), bytes, chunk, true);
        double t3 = now();
        const int differ = std::memcmp(written, back, bytes);
        double t4 = now();
        std::free(back);
        std::free(written);
        double t5 = now();
        unlink(path);
        std::printf("fill %.6f\nwrite %.6f\nread %.6f\ncompare %.6f\nfree %.6f\ninside %.6f\n",
                    t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, t5 - t0);
        return differ ? 1 : 0;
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
    std::fprintf(stderr, "usage: raw_io io FILE BYTES CHUNK | raw_io memory BYTES |\n"
                         "       raw_io whole FILE BYTES CHUNK [huge]\n");
    return 2;
}

/* Preloaded into cuboid's processes: one rank's heap refuses the request for
 * one of its two data buffers, whatever allocation call the program uses.
 *
 * CUBOID_TEST_RANK=r              the rank whose heap refuses;
 * CUBOID_TEST_REFUSE=write|read   which buffer: the write buffer is obtained
 *     after the type's size is known (MPI_Type_size) and before the next
 *     barrier, the read buffer after the write pass's close and before the
 *     next barrier;
 * CUBOID_TEST_REFUSE_MIN_BYTES    requests of at least this size are refused
 *     inside that window (default 1 MiB), so the small allocations of the
 *     report lines go through.
 * CUBOID_TEST_RECORD=path        once it has refused, the process appends
 *     what follows to path: "refused <bytes>" for each refusal, "MPI_Finalize"
 *     or "MPI_Abort" if it calls them, and "exit <status>" as it ends (by
 *     exit, a return from main, _exit or _Exit), since the launcher need not
 *     pass that status on as the job's.
 * Outside the window every request goes to glibc's allocator unchanged.
 */
#include <mpi.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_memalign(size_t, size_t);

static volatile int window_open;  /* inside the window on the refusing rank */
static int write_window_seen;
static int closes_seen;
static int refusals;

/* Plain system calls only: this runs inside malloc and at exit. */
static void record(const char *event, long long number, int with_number)
{
    const char *path = getenv("CUBOID_TEST_RECORD");
    if (path == NULL || *path == '\0') return;
    char line[64];
    size_t n = strlen(event);
    memcpy(line, event, n);
    if (with_number) {
        char digits[24];
        int d = 0;
        unsigned long long magnitude = number < 0 ? 0ULL - (unsigned long long)number : (unsigned long long)number;
        do digits[d++] = (char)('0' + magnitude % 10); while ((magnitude /= 10) != 0);
        line[n++] = ' ';
        if (number < 0) line[n++] = '-';
        while (d > 0) line[n++] = digits[--d];
    }
    line[n++] = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, line, n) < 0) { /* nothing to do */ }
    close(fd);
}

static void record_exit(int status, void *unused)
{
    (void)unused;
    if (refusals) record("exit", status, 1);
}

__attribute__((constructor)) static void watch_exit(void)
{
    on_exit(record_exit, NULL);
}

void _exit(int status)
{
    record_exit(status, NULL);
    for (;;) syscall(SYS_exit_group, status);
}

void _Exit(int status)
{
    _exit(status);
}

static int refusing_rank(const char *buffer)
{
    const char *which = getenv("CUBOID_TEST_REFUSE");
    const char *rank = getenv("CUBOID_TEST_RANK");
    if (which == NULL || strcmp(which, buffer) != 0 || rank == NULL || *rank == '\0') return 0;
    int my_rank = -1;
    PMPI_Comm_rank(MPI_COMM_WORLD, &my_rank);
    return atoi(rank) == my_rank;
}

static int refused(size_t bytes)
{
    if (!window_open) return 0;
    const char *min = getenv("CUBOID_TEST_REFUSE_MIN_BYTES");
    const size_t threshold = (min != NULL && *min != '\0') ? (size_t)strtoull(min, NULL, 10) : (size_t)1 << 20;
    if (bytes < threshold) return 0;
    ++refusals;
    record("refused", (long long)bytes, 1);
    return 1;
}

int MPI_Finalize(void)
{
    if (refusals) record("MPI_Finalize", 0, 0);
    return PMPI_Finalize();
}

int MPI_Abort(MPI_Comm comm, int errorcode)
{
    if (refusals) record("MPI_Abort", 0, 0);
    return PMPI_Abort(comm, errorcode);
}

int MPI_Type_size(MPI_Datatype datatype, int *size)
{
    const int result = PMPI_Type_size(datatype, size);
    if (!write_window_seen) {
        write_window_seen = 1;
        if (refusing_rank("write")) window_open = 1;
    }
    return result;
}

int MPI_File_close(MPI_File *fh)
{
    const int result = PMPI_File_close(fh);
    if (++closes_seen == 1 && refusing_rank("read")) window_open = 1;
    return result;
}

int MPI_Barrier(MPI_Comm comm)
{
    window_open = 0;
    return PMPI_Barrier(comm);
}

void *malloc(size_t bytes)
{
    if (refused(bytes)) { errno = ENOMEM; return NULL; }
    return __libc_malloc(bytes);
}

void *calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) { errno = ENOMEM; return NULL; }
    if (refused(count * size)) { errno = ENOMEM; return NULL; }
    return __libc_calloc(count, size);
}

void *memalign(size_t alignment, size_t bytes)
{
    if (refused(bytes)) { errno = ENOMEM; return NULL; }
    return __libc_memalign(alignment, bytes);
}

void *aligned_alloc(size_t alignment, size_t bytes)
{
    return memalign(alignment, bytes);
}

int posix_memalign(void **result, size_t alignment, size_t bytes)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (refused(bytes)) return ENOMEM;
    void *p = __libc_memalign(alignment, bytes);
    if (p == NULL) return ENOMEM;
    *result = p;
    return 0;
}

// Preloaded into a benchmarked program: records when each of its MPI calls
// below begins and ends (CLOCK_MONOTONIC, the clock the benchmark's own line
// timestamps use) and, at process exit, writes them with the process's peak
// resident memory to $CALL_TIMES_DIR/calls.<rank>. Every call goes on
// unchanged to MPI's profiling entry point.
#include <mpi.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Event {
    const char* name;
    double begin;
    double end;
};

Event events[1 << 14];
int event_count = 0;
int rank = -1;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Called after the call returns, with the time taken before it; events past
// the table's end are dropped.
int record(const char* name, double begin, int result)
{
    if (event_count < int(sizeof events / sizeof events[0]))
        events[event_count++] = {name, begin, now()};
    return result;
}

long peak_resident_kib()
{
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, "VmHWM:");
    return line ? std::strtol(line + 6, nullptr, 10) : -1;
}

// Runs at exit, after MPI_Finalize, so the peak covers the whole process.
__attribute__((destructor)) void write_events()
{
    const char* dir = std::getenv("CALL_TIMES_DIR");
    if (dir == nullptr || rank < 0) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/calls.%d", dir, rank);
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fprintf(out, "peak_kib %ld\n", peak_resident_kib());
    for (int i = 0; i < event_count; ++i)
        std::fprintf(out, "%s %.6f %.6f\n", events[i].name, events[i].begin, events[i].end);
    std::fclose(out);
}

}  // namespace

extern "C" {

int MPI_Init(int* argc, char*** argv)
{
    const double begin = now();
    const int result = record("MPI_Init", begin, PMPI_Init(argc, argv));
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return result;
}

int MPI_Finalize(void)
{
    const double begin = now();
    return record("MPI_Finalize", begin, PMPI_Finalize());
}

int MPI_Barrier(MPI_Comm comm)
{
    const double begin = now();
    return record("MPI_Barrier", begin, PMPI_Barrier(comm));
}

int MPI_Reduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, int root,
               MPI_Comm comm)
{
    const double begin = now();
    return record("MPI_Reduce", begin, PMPI_Reduce(send, receive, count, type, op, root, comm));
}

int MPI_File_open(MPI_Comm comm, const char* name, int mode, MPI_Info info, MPI_File* fh)
{
    const double begin = now();
    return record("MPI_File_open", begin, PMPI_File_open(comm, name, mode, info, fh));
}

int MPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype, MPI_Datatype filetype,
                      const char* representation, MPI_Info info)
{
    const double begin = now();
    return record("MPI_File_set_view", begin,
                  PMPI_File_set_view(fh, disp, etype, filetype, representation, info));
}

int MPI_File_write_all(MPI_File fh, const void* buffer, int count, MPI_Datatype type,
                       MPI_Status* status)
{
    const double begin = now();
    return record("MPI_File_write_all", begin,
                  PMPI_File_write_all(fh, buffer, count, type, status));
}

int MPI_File_read_all(MPI_File fh, void* buffer, int count, MPI_Datatype type, MPI_Status* status)
{
    const double begin = now();
    return record("MPI_File_read_all", begin, PMPI_File_read_all(fh, buffer, count, type, status));
}

int MPI_File_get_size(MPI_File fh, MPI_Offset* size)
{
    const double begin = now();
    return record("MPI_File_get_size", begin, PMPI_File_get_size(fh, size));
}

int MPI_File_close(MPI_File* fh)
{
    const double begin = now();
    return record("MPI_File_close", begin, PMPI_File_close(fh));
}

}  // extern "C"

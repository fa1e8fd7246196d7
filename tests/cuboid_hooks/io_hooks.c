/* Preloaded into cuboid's processes; reaches them through MPI's profiling
 * interface, so the program runs unchanged.
 *
 * CUBOID_TEST_KEEP_AS=path   rank 0 hard-links the data file to path just
 *                            before the delete-on-close open, so the file as
 *                            written outlives the read pass.
 * CUBOID_TEST_RANK=r         the rank whose collective read is tampered with:
 *   CUBOID_TEST_CHANGE_INDEX=i[,i...]  flip the bits of element i (from 1)
 *                            of the buffer after the read;
 *   CUBOID_TEST_SHORT_READ=1 read one element fewer than asked.
 */
#include <mpi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int world_rank(void)
{
    int rank = -1;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

static int is_tampered_rank(void)
{
    const char *rank = getenv("CUBOID_TEST_RANK");
    return rank != NULL && *rank != '\0' && atoi(rank) == world_rank();
}

int MPI_File_open(MPI_Comm comm, const char *filename, int amode, MPI_Info info, MPI_File *fh)
{
    const char *keep_as = getenv("CUBOID_TEST_KEEP_AS");
    if (keep_as != NULL && *keep_as != '\0' && (amode & MPI_MODE_DELETE_ON_CLOSE)) {
        int rank = -1;
        PMPI_Comm_rank(comm, &rank);
        if (rank == 0 && link(filename, keep_as) != 0)
            perror("cuboid test hook: link");
    }
    return PMPI_File_open(comm, filename, amode, info, fh);
}

int MPI_File_read_all(MPI_File fh, void *buf, int count, MPI_Datatype datatype, MPI_Status *status)
{
    if (!is_tampered_rank())
        return PMPI_File_read_all(fh, buf, count, datatype, status);

    const char *short_read = getenv("CUBOID_TEST_SHORT_READ");
    if (short_read != NULL && strcmp(short_read, "1") == 0 && count > 0)
        return PMPI_File_read_all(fh, buf, count - 1, datatype, status);

    const int result = PMPI_File_read_all(fh, buf, count, datatype, status);
    const char *indices = getenv("CUBOID_TEST_CHANGE_INDEX");
    if (indices != NULL) {
        int *elements = (int *)buf;  /* cuboid's element is a 4-byte integer */
        char *end;
        for (const char *p = indices; *p != '\0'; p = (*end == ',') ? end + 1 : end) {
            const long i = strtol(p, &end, 10);
            if (end == p) break;
            if (i >= 1 && i <= count) elements[i - 1] = ~elements[i - 1];
        }
    }
    return result;
}

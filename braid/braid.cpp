// Every process writes its twenty integers as ten pairs that interleave with
// the other processes' pairs in "braid.dat", reads back twenty consecutive
// integers and prints them in its turn. The layout is sized for four
// processes: one pair of each of them per 32-byte period.
#include "severe_error.hpp"

#include <cstdio>
#include <cstdlib>

#include <mpi.h>

int rank;
int size;

int main(int argc, char* argv[])
{
    MPI_Init(&argc, &argv);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);

    int* buf = static_cast<int*>(std::malloc(20 * sizeof(int)));
    if (buf == nullptr) {
        end_with_severe_error(allocation_failure_error, "insufficient virtual memory");
    }
    for (int k = 0; k < 20; ++k) {
        buf[k] = 20 * rank + k;
    }

    // Write pass: pair t of this process lands at byte 8 * rank + 32 * t.
    MPI_File fh = MPI_FILE_NULL;  // a failed open may leave it unset
    MPI_Datatype pair_type;
    MPI_Datatype file_type;
    MPI_File_open(MPI_COMM_WORLD, "braid.dat", MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                  &fh);
    MPI_Type_contiguous(2, MPI_INT, &pair_type);
    MPI_Type_create_resized(pair_type, 0, 32, &file_type);
    MPI_Type_commit(&file_type);
    MPI_File_set_view(fh, static_cast<MPI_Offset>(8) * rank, MPI_INT, file_type, "native",
                      MPI_INFO_NULL);
    MPI_File_write(fh, buf, 20, MPI_INT, MPI_STATUS_IGNORE);
    MPI_File_close(&fh);

    // Close, barrier and open again make the other processes' pairs visible.
    MPI_Barrier(MPI_COMM_WORLD);

    // Read pass: twenty consecutive integers from byte 80 * rank on.
    MPI_File_open(MPI_COMM_WORLD, "braid.dat", MPI_MODE_RDONLY, MPI_INFO_NULL, &fh);
    MPI_File_set_view(fh, static_cast<MPI_Offset>(80) * rank, MPI_INT, MPI_INT, "native",
                      MPI_INFO_NULL);
    MPI_File_read(fh, buf, 20, MPI_INT, MPI_STATUS_IGNORE);
    MPI_File_close(&fh);

    // The turns order the printing calls only: the lines stay in the stream's
    // buffer unless stdout is a terminal, and leave when the process ends.
    for (int i = 0; i < size; ++i) {
        MPI_Barrier(MPI_COMM_WORLD);
        if (i == rank) {
            for (int k = 0; k < 20; ++k) {
                std::printf(" Process # %d Element %d = %d \n", rank, k, buf[k]);
            }
        }
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // Both types go, so MPI_Finalize finds no datatype still allocated.
    MPI_Type_free(&file_type);
    MPI_Type_free(&pair_type);

    MPI_Finalize();
    return 0;
}

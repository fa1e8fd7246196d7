// Every process of the job prints one greeting line with its rank and the
// process count.
#include "line_writer.hpp"

#include <mpi.h>

int main()
{
    int ierr;
    int myid;
    int totps;

    ierr = MPI_Init(nullptr, nullptr);
    ierr = MPI_Comm_rank(MPI_COMM_WORLD, &myid);
    ierr = MPI_Comm_size(MPI_COMM_WORLD, &totps);

    line_writer({text_item("Hello from rank:"), int32_item(myid), text_item(" of total"),
                 int32_item(totps), text_item(" processes.")});

    ierr = MPI_Finalize();
    (void)ierr;  // MPI's default error handlers decide; the code is never read
    return 0;
}

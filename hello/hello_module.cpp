// The greeting program again, with its process context in the module mpi and
// the work divided between mpiinit (start-up) and demo01 (the greeting line).
#include "line_writer.hpp"

#include <mpi.h>

namespace mpi {
int ierr;
int myid;
int totps;
}  // namespace mpi

static void mpiinit()
{
    mpi::ierr = MPI_Init(nullptr, nullptr);
    mpi::ierr = MPI_Comm_rank(MPI_COMM_WORLD, &mpi::myid);
    mpi::ierr = MPI_Comm_size(MPI_COMM_WORLD, &mpi::totps);
}

static void demo01()
{
    line_writer({text_item("Hello from rank:"), int32_item(mpi::myid), text_item(" of total"),
                 int32_item(mpi::totps), text_item(" processes.")});
}

int main()
{
    mpiinit();
    demo01();
    mpi::ierr = MPI_Finalize();
    return 0;
}

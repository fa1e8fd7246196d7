/* Prints the MPI library's values of the constants that cuboid's parameter
 * report shows, so the job tests need not hard-code one library's values:
 * MPI_DISTRIBUTE_BLOCK MPI_DISTRIBUTE_DFLT_DARG MPI_ORDER_C MPI_Type_c2f(MPI_INTEGER)
 * The Fortran handle is only valid once MPI is initialised. */
#include <mpi.h>
#include <stdio.h>

int main(void)
{
    MPI_Init(NULL, NULL);
    printf("%d %d %d %d\n", (int)MPI_DISTRIBUTE_BLOCK, (int)MPI_DISTRIBUTE_DFLT_DARG,
           (int)MPI_ORDER_C, (int)MPI_Type_c2f(MPI_INTEGER));
    fflush(stdout);
    MPI_Finalize();
    return 0;
}

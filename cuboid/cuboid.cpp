// cuboid: every process writes its block of a 512 x 512 x 512 integer array
// into one shared file with one collective write through a distributed-array
// view, reads it back the same way and checks every element.
#include "line_writer.hpp"
#include "severe_error.hpp"

#include <mpi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The ten lines of this process's arguments to MPI_Type_create_darray.
static void report(int my_rank, int pool_size, const int array_of_gsizes[3],
                   const int array_of_distribs[3], const int array_of_dargs[3],
                   const int array_of_psizes[3], int order)
{
    line_writer({int32_item(my_rank), text_item(": calling MPI_Type_create_darray with")});
    line_writer({int32_item(my_rank), text_item(": pool_size         = "), int32_item(pool_size)});
    line_writer({int32_item(my_rank), text_item(": my_rank           = "), int32_item(my_rank)});
    line_writer({int32_item(my_rank), text_item(": ndims             = 3")});
    const struct {
        const char* label;
        const int* values;
    } array_lines[] = {
        {": array_of_gsizes   = (", array_of_gsizes},
        {": array_of_distribs = (", array_of_distribs},
        {": array_of_dargs    = (", array_of_dargs},
        {": array_of_psizes   = (", array_of_psizes},
    };
    for (const auto& line : array_lines)
        line_writer({int32_item(my_rank), text_item(line.label), int32_item(line.values[0]),
                     text_item(","), int32_item(line.values[1]), text_item(","),
                     int32_item(line.values[2]), text_item(")")});
    line_writer({int32_item(my_rank), text_item(": order             = "), int32_item(order)});
    // The element type the distributed array is built from, as the integer
    // handle MPI gives it; a local conversion, no communication.
    line_writer({int32_item(my_rank), text_item(": type              = "),
                 int32_item(MPI_Type_c2f(MPI_INTEGER))});
}

int main()
{
    int ierr;
    int my_rank;
    int pool_size;
    char file_name[80] = {};
    int file_name_length = 0;
    int array_of_gsizes[3] = {0, 0, 0};
    int array_of_distribs[3] = {0, 0, 0};
    int array_of_dargs[3] = {0, 0, 0};
    int array_of_psizes[3] = {0, 0, 0};
    int order;

    MPI_Datatype file_type;
    int file_type_size;
    int file_type_extent;

    int local_count;
    int* write_buffer;
    int read_count;
    int* read_buffer;
    // A failed open may leave the handle as it was; the calls after it then
    // meet the null handle and fail, instead of using stray memory.
    MPI_File fh = MPI_FILE_NULL;
    MPI_Status status;
    MPI_Offset disp = 0;
    int io_count;
    MPI_Offset file_size;
    // A file call that fails leaves its result unset; the counts and the
    // size start from 0 before each call that fills them, so a failed one
    // reports 0, never leftover memory.

    std::int32_t my_read_error = 0;  // logical: 0 false, -1 true
    std::int32_t read_error = 0;

    // Start-up, data-file name and process grid.
    ierr = MPI_Init(nullptr, nullptr);
    ierr = MPI_Comm_rank(MPI_COMM_WORLD, &my_rank);
    ierr = MPI_Comm_size(MPI_COMM_WORLD, &pool_size);

    if (my_rank == 0) {
        const char name[] = "cuboid.dat";
        std::memset(file_name, ' ', sizeof file_name);
        std::memcpy(file_name, name, sizeof name - 1);
        file_name_length = 10;
        line_writer({text_item("file_name         = "), text_item(file_name, sizeof file_name)});
        line_writer({text_item("file_name_length  = "), int32_item(file_name_length)});
    }
    ierr = MPI_Bcast(&file_name_length, 1, MPI_INTEGER, 0, MPI_COMM_WORLD);
    ierr = MPI_Bcast(file_name, file_name_length, MPI_CHARACTER, 0, MPI_COMM_WORLD);

    for (int d = 0; d < 3; ++d) {
        array_of_gsizes[d] = 512;
        array_of_distribs[d] = MPI_DISTRIBUTE_BLOCK;
        array_of_dargs[d] = MPI_DISTRIBUTE_DFLT_DARG;
        array_of_psizes[d] = 0;
    }
    ierr = MPI_Dims_create(pool_size, 3, array_of_psizes);
    order = MPI_ORDER_C;  // C++ arrays are row-major

    // The data file's name: file_name without its trailing blanks (rank 0)
    // or zero bytes (the others).
    std::size_t name_length = sizeof file_name;
    while (name_length > 0 && (file_name[name_length - 1] == ' ' || file_name[name_length - 1] == '\0'))
        --name_length;
    const std::string data_file(file_name, name_length);

    // Parameter report, process by process.
    for (int turn = 0; turn < pool_size; ++turn) {
        if (my_rank == turn)
            report(my_rank, pool_size, array_of_gsizes, array_of_distribs, array_of_dargs,
                   array_of_psizes, order);
        ierr = MPI_Barrier(MPI_COMM_WORLD);
    }

    // Distributed-array file type.
    ierr = MPI_Type_create_darray(pool_size, my_rank, 3, array_of_gsizes, array_of_distribs,
                                  array_of_dargs, array_of_psizes, order, MPI_INTEGER, &file_type);
    ierr = MPI_Type_commit(&file_type);
    MPI_Aint lower_bound;
    MPI_Aint extent;
    ierr = MPI_Type_get_extent(file_type, &lower_bound, &extent);
    file_type_extent = static_cast<int>(extent);
    ierr = MPI_Type_size(file_type, &file_type_size);
    line_writer({int32_item(my_rank), text_item(": file_type_size   = "), int32_item(file_type_size)});
    line_writer({int32_item(my_rank), text_item(": file_type_extent = "), int32_item(file_type_extent)});

    // Write pass.
    local_count = file_type_size / 4;
    const std::size_t block_bytes = static_cast<std::size_t>(local_count > 0 ? local_count : 0) * 4;
    write_buffer = static_cast<int*>(std::malloc(block_bytes));
    if (block_bytes > 0 && write_buffer == nullptr)
        end_with_severe_error(allocation_failure_error, "insufficient virtual memory");
    ierr = MPI_Barrier(MPI_COMM_WORLD);

    // Element i (from 1) holds my_rank * 512 + i in 32-bit arithmetic;
    // unsigned so that a wrap is defined.
    const std::uint32_t first_value = static_cast<std::uint32_t>(my_rank) * 512u + 1u;
    for (int i = 0; i < local_count; ++i)
        write_buffer[i] = static_cast<std::int32_t>(first_value + static_cast<std::uint32_t>(i));

    ierr = MPI_File_open(MPI_COMM_WORLD, data_file.c_str(), MPI_MODE_CREATE | MPI_MODE_WRONLY,
                         MPI_INFO_NULL, &fh);
    ierr = MPI_Barrier(MPI_COMM_WORLD);
    ierr = MPI_File_set_view(fh, disp, MPI_INTEGER, file_type, "native", MPI_INFO_NULL);
    status = MPI_Status{};
    ierr = MPI_File_write_all(fh, write_buffer, local_count, MPI_INTEGER, &status);
    io_count = 0;
    ierr = MPI_Get_count(&status, MPI_INTEGER, &io_count);
    file_size = 0;
    ierr = MPI_File_get_size(fh, &file_size);
    line_writer({int32_item(my_rank), text_item(": wrote "), int32_item(io_count), text_item(" integers")});
    line_writer({int32_item(my_rank), text_item(": file size is "), int64_item(file_size),
                 text_item(" bytes")});
    ierr = MPI_File_close(&fh);

    // Read pass. The buffer starts zeroed: every value written is at least 1,
    // so an element that a short or failed read left alone shows as a mismatch.
    read_count = local_count;
    read_buffer = static_cast<int*>(std::calloc(block_bytes, 1));
    if (block_bytes > 0 && read_buffer == nullptr)
        end_with_severe_error(allocation_failure_error, "insufficient virtual memory");
    ierr = MPI_Barrier(MPI_COMM_WORLD);
    ierr = MPI_File_open(MPI_COMM_WORLD, data_file.c_str(), MPI_MODE_RDONLY | MPI_MODE_DELETE_ON_CLOSE,
                         MPI_INFO_NULL, &fh);
    ierr = MPI_File_set_view(fh, disp, MPI_INTEGER, file_type, "native", MPI_INFO_NULL);
    status = MPI_Status{};
    ierr = MPI_File_read_all(fh, read_buffer, read_count, MPI_INTEGER, &status);
    io_count = 0;
    ierr = MPI_Get_count(&status, MPI_INTEGER, &io_count);
    line_writer({int32_item(my_rank), text_item(": read "), int32_item(io_count), text_item(" integers")});
    ierr = MPI_File_close(&fh);

    // Verification and verdict. Runs of elements are compared whole first;
    // only a run that differs is scanned element by element, which gives the
    // same mismatch lines in the same order.
    for (int first = 0, run = 0; first < read_count; first += run) {
        run = read_count - first < 4096 ? read_count - first : 4096;
        if (std::memcmp(write_buffer + first, read_buffer + first, std::size_t(run) * 4) == 0)
            continue;
        for (int i = first; i < first + run; ++i) {
            if (write_buffer[i] != read_buffer[i]) {
                line_writer({int32_item(my_rank), text_item(": data read different from data written, i = "),
                             int32_item(i + 1)});
                my_read_error = -1;
            }
        }
    }
    ierr = MPI_Reduce(&my_read_error, &read_error, 1, MPI_INT, MPI_LOR, 0, MPI_COMM_WORLD);
    if (my_rank == 0 && (read_error & 1) == 0)
        line_writer({text_item("--> All data read back is correct.")});

    // MPICH warns at MPI_Finalize about every datatype still allocated.
    ierr = MPI_Type_free(&file_type);
    ierr = MPI_Finalize();
    (void)ierr;  // MPI's default error handlers decide; the code is never read
    return 0;
}

// Test probe for jobs that span hosts: every rank reports where it runs, then
// trades a message with the rank half the job away (on the other host when
// the ranks fill the hosts in blocks) and joins an allreduce, and reports what
// arrived. A large payload makes sure the exchange really crosses the link.
#include <mpi.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr int payload_count = 1 << 20;  // 4 MiB of ints per message
constexpr int name_length = 256;

int pattern(int sender, int index) { return sender * 7919 + index; }
}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);

    char host[name_length] = {};
    gethostname(host, sizeof host - 1);
    char processor[MPI_MAX_PROCESSOR_NAME] = {};
    int processor_length = 0;
    MPI_Get_processor_name(processor, &processor_length);

    // Even job sizes pair rank r with r + size/2; an odd last rank talks to itself.
    const int half = size / 2;
    int partner = rank;
    if (size % 2 == 0) partner = rank < half ? rank + half : rank - half;

    // One message: the sender's rank and host name, then the payload.
    std::vector<int> outgoing(2 + name_length / 4 + payload_count);
    std::vector<int> incoming(outgoing.size(), -1);
    outgoing[0] = rank;
    outgoing[1] = static_cast<int>(std::strlen(host));
    std::memcpy(&outgoing[2], host, name_length);
    int* payload = &outgoing[2 + name_length / 4];
    for (int i = 0; i < payload_count; ++i) payload[i] = pattern(rank, i);

    MPI_Status status;
    MPI_Sendrecv(outgoing.data(), static_cast<int>(outgoing.size()), MPI_INT, partner, 7,
                 incoming.data(), static_cast<int>(incoming.size()), MPI_INT, partner, 7,
                 MPI_COMM_WORLD, &status);
    int received = 0;
    MPI_Get_count(&status, MPI_INT, &received);

    const int sender = incoming[0];
    char sender_host[name_length + 1] = {};
    std::memcpy(sender_host, &incoming[2], name_length);
    const int* sender_payload = &incoming[2 + name_length / 4];
    int wrong = 0;
    for (int i = 0; i < payload_count; ++i)
        if (sender_payload[i] != pattern(sender, i)) ++wrong;

    int sum = 0;
    const int one_more = rank + 1;
    MPI_Allreduce(&one_more, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

    // Host names come from the program itself and from MPI, so both can be checked.
    std::printf("probe rank %d of %d host %s processor %s partner %d from %d host %s"
                " received %d wrong %d sum %d\n",
                rank, size, host, processor, partner, sender, sender_host, received, wrong, sum);
    std::fflush(stdout);
    MPI_Finalize();
    return 0;
}

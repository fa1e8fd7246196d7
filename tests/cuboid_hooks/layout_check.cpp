// Checks a captured cuboid.dat against the block layout of a process grid:
// element (g0, g1, g2) lies at byte 4 * ((g0 * 512 + g1) * 512 + g2) and holds
// owner * 512 + k + 1, k its row-major index within the owner's block.
// Usage: cuboid_layout_check FILE P0 P1 P2
// Prints "checked N elements, M differ" and lists the first differences;
// exit status 0 only when every element matches.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr std::int64_t n = 512;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FILE P0 P1 P2\n", argv[0]);
        return 2;
    }
    const std::int64_t p[3] = {std::atoll(argv[2]), std::atoll(argv[3]), std::atoll(argv[4])};
    std::int64_t b[3];
    for (int d = 0; d < 3; ++d) {
        if (p[d] < 1) return 2;
        b[d] = (n + p[d] - 1) / p[d];
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 2;
    }

    // Per-dimension owner coordinate, local coordinate and local extent.
    std::int64_t c[3][n], j[3][n], extent[3][n];
    for (int d = 0; d < 3; ++d)
        for (std::int64_t g = 0; g < n; ++g) {
            c[d][g] = g / b[d];
            j[d][g] = g - c[d][g] * b[d];
            const std::int64_t start = c[d][g] * b[d];
            extent[d][g] = (n - start < b[d]) ? n - start : b[d];
        }

    std::vector<std::int32_t> plane(static_cast<std::size_t>(n * n));
    std::int64_t differ = 0;
    for (std::int64_t g0 = 0; g0 < n; ++g0) {
        if (std::fread(plane.data(), 4, plane.size(), file) != plane.size()) {
            std::printf("file ends within plane %lld\n", static_cast<long long>(g0));
            return 1;
        }
        for (std::int64_t g1 = 0; g1 < n; ++g1)
            for (std::int64_t g2 = 0; g2 < n; ++g2) {
                const std::int64_t owner = (c[0][g0] * p[1] + c[1][g1]) * p[2] + c[2][g2];
                const std::int64_t k = (j[0][g0] * extent[1][g1] + j[1][g1]) * extent[2][g2] + j[2][g2];
                // 32-bit wrap, as the program computes it.
                const std::int32_t expected =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(owner * 512 + k + 1));
                const std::int32_t found = plane[static_cast<std::size_t>(g1 * n + g2)];
                if (found != expected && ++differ <= 10)
                    std::printf("element (%lld, %lld, %lld) at byte %lld: %d, expected %d\n",
                                static_cast<long long>(g0), static_cast<long long>(g1),
                                static_cast<long long>(g2),
                                static_cast<long long>(4 * ((g0 * n + g1) * n + g2)), found, expected);
            }
    }
    std::fclose(file);
    std::printf("checked %lld elements, %lld differ\n", static_cast<long long>(n * n * n),
                static_cast<long long>(differ));
    return differ == 0 ? 0 : 1;
}

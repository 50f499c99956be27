// Benchmark driver for the in-memory vector store's search (no Python face).
//
//   bench_vectordb search <vectors.f64> <queries.f64> <dim> <k> <repeats>
//       vectors and queries: rows of `dim` raw native-endian doubles. Upserts the
//       vectors (ids "0", "1", ...) in one call, then runs every query as its own
//       search. Prints JSON: upsert seconds, best seconds for all queries, and each
//       query's hits as row numbers.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "vectordb/in_memory_store.h"

#include "driver_common.h"

using namespace korvalen;
using bench::best_seconds;
using bench::read_doubles;

namespace {

int run_search(const char* vectors_path, const char* queries_path, std::size_t dim, std::size_t k, int repeats) {
    const std::vector<double> flat = read_doubles(vectors_path);
    const std::vector<double> queries = read_doubles(queries_path);
    const std::size_t n = flat.size() / dim, nq = queries.size() / dim;

    InMemoryStore store("bench", dim);
    std::vector<VectorRecord> records(n);
    for (std::size_t i = 0; i < n; ++i) {
        records[i].id = std::to_string(i);
        records[i].vector.emplace(flat.begin() + static_cast<std::ptrdiff_t>(i * dim),
                                  flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    }
    const double upsert = best_seconds(1, [&] {
        if (!store.upsert(std::move(records))) std::abort();
    });

    std::vector<std::vector<SearchResult>> hits(nq);
    const double search = best_seconds(repeats, [&] {
        for (std::size_t q = 0; q < nq; ++q) {
            auto r = store.search(std::span<const double>(queries.data() + q * dim, dim), k);
            if (!r) std::abort();
            hits[q] = std::move(*r);
        }
    });

    std::printf("{\"upsert_s\": %.9g, \"search_s\": %.9g, \"hits\": [", upsert, search);
    for (std::size_t q = 0; q < nq; ++q) {
        std::printf(q ? ",[" : "[");
        for (std::size_t j = 0; j < hits[q].size(); ++j) std::printf(j ? ",%s" : "%s", hits[q][j].id.c_str());
        std::printf("]");
    }
    std::printf("]}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "search" && argc == 7) {
        return run_search(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
                          std::atoi(argv[6]));
    }
    std::fprintf(stderr, "usage: bench_vectordb search <vectors> <queries> <dim> <k> <repeats>\n");
    return 2;
}

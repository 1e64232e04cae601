// Times the plot file reader on its own, without Python: reads each file
// given on the command line ROUNDS times and prints the best and median
// nanoseconds per value. --matrix reads into the one float32 matrix that the
// vantros package gets (silently), instead of tarvel's vectors.
//
//     reader_bench [--rounds N] [--matrix] N_DIGITS FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failure.hpp"
#include "failure_words.hpp"
#include "plot_matrix.hpp"
#include "plot_reader.hpp"
#include "read_reports.hpp"

int main(int argc, char** argv) {
    int rounds = 7;
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[arg + 1]));
        arg += 2;
    }
    bool matrix = false;
    if (arg < argc && std::strcmp(argv[arg], "--matrix") == 0) {
        matrix = true;
        ++arg;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--matrix] N_DIGITS FILE...\n", argv[0]);
        return 2;
    }
    const std::uint64_t n_digits = std::strtoull(argv[arg++], nullptr, 10);
    for (; arg < argc; ++arg) {
        std::vector<double> ns_per_value;
        std::size_t values = 0;
        for (int round = 0; round < rounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            try {
                if (matrix) {
                    const tarvel::ReadOptions options;
                    tarvel::MatrixRequest request;
                    request.n_digits = n_digits;
                    const tarvel::PlotMatrix data = tarvel::read_plot_matrix_file(argv[arg], options, request);
                    values = data.blocks * data.columns.size();
                } else {
                    tarvel::ReadReports reports(argv[arg], {});
                    tarvel::PlotData data = tarvel::read_plot_file(argv[arg], n_digits, reports.options());
                    values = data.times.size() * (1 + data.columns.size());
                }
            } catch (const tarvel::ReadFailure& failure) {
                // tarvel's reads reported it on standard error already.
                if (matrix) std::fprintf(stderr, "%s\n", tarvel::failure_message(failure.facts(), {}).c_str());
                return 1;
            }
            const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            ns_per_value.push_back(values ? ns / static_cast<double>(values) : 0.0);
        }
        std::sort(ns_per_value.begin(), ns_per_value.end());
        std::printf("%s: %zu values, best %.2f ns/value, median %.2f ns/value\n", argv[arg], values,
                    ns_per_value.front(), ns_per_value[ns_per_value.size() / 2]);
    }
    return 0;
}

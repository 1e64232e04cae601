// Shared pieces of the fuzz targets: quiet reader output and reporting a
// finding. The independent versions of the lexical rules that the targets
// check the module's code against are in tests/reference/reference_text.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "reference_text.hpp"

namespace fuzz {

// ------------------------------------------------------------ output

// Where findings are printed: the standard error the fuzzer started with.
inline int report_fd = 2;

// The reader writes a report of every failure to file descriptor 2 and a
// notice to file descriptor 1, which at thousands of inputs a second would
// drown libFuzzer's own output. Unless the command line says otherwise, ask
// libFuzzer for -close_fd_mask=3: it points both descriptors at /dev/null
// and keeps its own output and the sanitizers' reports on a copy of the
// original standard error. Call from LLVMFuzzerInitialize, which may change
// the arguments before libFuzzer parses them.
inline void quiet_reader_output(int* argc, char*** argv) {
    int copy = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (copy >= 0) report_fd = copy;

    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return;
    }
    static std::vector<char*> arguments;
    static char flag[] = "-close_fd_mask=3";
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(flag);
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
}

// `bytes` as a C string literal body: printable ASCII as is, the rest escaped.
inline std::string escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    for (char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

inline void write_report(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(report_fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Prints what went wrong and the input, then stops the fuzzer: libFuzzer
// saves the input as a crash artifact.
[[noreturn]] inline void finding(std::string_view what, std::string_view detail, std::string_view input) {
    std::string report = "\n==== FINDING: ";
    report.append(what).append("\n");
    if (!detail.empty()) report.append(detail).append("\n");
    report.append("input (").append(std::to_string(input.size())).append(" bytes): \"");
    report.append(escaped(input)).append("\"\n");
    write_report(report);
    __builtin_trap();
}

}  // namespace fuzz

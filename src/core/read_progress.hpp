// How far a read has got, for a caller that shows it: the bytes of the file
// gone over so far, against the bytes the read expects to go over in all.
// The threads of a split read add to it side by side; the caller's
// interrupt check (which runs every few MB) may look at it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvel {

struct ReadProgress {
    // Bytes gone over so far: the bytes taken in by every pass of the read.
    std::atomic<std::uint64_t> done{0};
    // Bytes the read expects to have gone over at its end; 0 while it is
    // not known (a file object, a FIFO). A split read goes over the file
    // after its header twice (its lines counted, then its blocks read); a
    // read by one thread that follows a split one starts the file over.
    std::atomic<std::uint64_t> total{0};

    void add(std::uint64_t bytes) noexcept { done.fetch_add(bytes, std::memory_order_relaxed); }
    // The read goes over `bytes` more from here on (called by the thread
    // that leads it, between its passes).
    void expect(std::uint64_t bytes) noexcept {
        total.store(done.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    }

    // The share done, 0 .. 1; 0 when the total is not known.
    double share() const noexcept {
        const std::uint64_t all = total.load(std::memory_order_relaxed);
        const std::uint64_t so_far = done.load(std::memory_order_relaxed);
        if (all == 0) return 0.0;
        return so_far >= all ? 1.0 : static_cast<double>(so_far) / static_cast<double>(all);
    }
};

}  // namespace tarvel

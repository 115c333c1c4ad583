#pragma once
// Independent pieces of one step run on several cores, the caller's thread among
// them, for work that is the same whichever thread does it: each piece keeps its
// own outcome (a result, or the exception it met), and the caller walks the
// outcomes in order afterwards, so that what the step reports, and which failure
// it stops at, does not depend on which thread finished first.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace workbook {

// How many threads such a step takes at most: the cores, but not past eight, where
// the disk and the allocator, not the cores, hold the work back.
inline unsigned sideBySideThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Calls piece(i) once for each i in [0, count), on the caller's thread and on up to
// threads - 1 more, in no set order; returns when every call has returned. piece
// must not throw: it keeps what went wrong in its own outcome (std::exception_ptr).
// When no further thread can be started the pieces run on those there are.
template <class Piece>
void runSideBySide(std::size_t count, unsigned threads, const Piece& piece)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) piece(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = count == 0 ? 0 : std::min<std::size_t>(threads > 1 ? threads - 1 : 0, count - 1);
    helpers.reserve(wanted);
    try {
        while (helpers.size() < wanted) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Out of threads: the ones running, and this one, take the rest.
    }
    work();
    for (std::thread& t : helpers) t.join();
}

} // namespace workbook

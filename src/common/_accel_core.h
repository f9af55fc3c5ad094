// Declarations shared by every kernel of both modules, free of the binding
// layer: compile-time constants, the vector cos/sin, the abort exception and
// the per-call cancellation state. Numeric cores include this, never
// _accel_common.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <sys/uio.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "common/_constants_inline.h"

// Quadrature-point pairs per tile: sizes the per-tile stack arrays.
constexpr std::size_t BSPLINE_QR_TILE = 64;
// The full-kernel moments accept any rule size.
constexpr std::size_t BSPLINE_MAX_N_QP = static_cast<std::size_t>(-1);
// The same-edge remainder kernel keeps its node rows on the stack.
constexpr std::size_t BSPLINE_SAME_EDGE_MAX_N_QP = 8;
// Threads of the OpenMP default team (1 in a build without OpenMP).
inline std::size_t team_size() {
#ifdef _OPENMP
    return static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
#else
    return 1;
#endif
}

// Per-thread scratch slots of a region over `items` work items: never more
// than the team, never more than the items (an idle thread holds none), at
// least one. The region runs with num_threads(slots), so a slot indexed by
// thread number always exists.
inline int scratch_slots(std::size_t items) {
    return static_cast<int>(std::max<std::size_t>(1, std::min(team_size(), items)));
}

// Saturating product of a region's extents: its work in the region's unit.
inline std::size_t work_product(std::size_t a, std::size_t b) noexcept {
    std::size_t p;
    return __builtin_mul_overflow(a, b, &p) ? static_cast<std::size_t>(-1) : p;
}

// Threads a region of `items` work items starts for `work` units of work (in
// the region's own unit): one below `min_work`, where waking the team (tens
// of microseconds, more when its threads sleep) costs more than the split
// saves; else the default team, never more than the items. Each region's
// `min_work` was measured with bench/bench_small_calls.py --sweep (one thread
// against the team over sizes). Every output keeps one writer and its fixed
// order of sums, so the team size moves no bit.
inline int region_threads(std::size_t items, std::size_t work, std::size_t min_work) {
    return work < min_work ? 1 : scratch_slots(items);
}

// Chunk of the dynamic schedule of the segment- and basis-pair regions: about
// 16 chunks per thread, single items for small regions (whose items may be
// costly). The items are independent, so the schedule moves no result. Cores
// of a shared or virtual machine run at unequal speeds that drift, and a
// static split waits for the slowest; much smaller chunks would lose the
// reuse of neighbouring rows' data in a core's cache.
inline int bspline_pair_chunk(std::size_t items) {
    return static_cast<int>(
        std::clamp<std::size_t>(items / (16 * team_size()), 1, std::size_t(1) << 24));
}

// Unmasked vector variants of cos/sin: with -mavx2 the tile loops call
// libmvec's four-lane _ZGVdN4v_cos/_ZGVdN4v_sin, scalar code keeps libm's.
extern "C" {
#pragma omp declare simd notinbranch
double cos(double x) noexcept;
#pragma omp declare simd notinbranch
double sin(double x) noexcept;
}

// Raised after a parallel region in which the host asked for a stop.
class AbortedError : public std::exception {
public:
    const char *what() const noexcept override { return "accelerator solve aborted"; }
};

// Lowest address a host's flag word can have.
constexpr std::uintptr_t CANCEL_FLAG_MIN_ADDRESS = 65536;
// First address above the user half of x86-64 Linux's address space (the
// kernel maps user memory higher only when asked for it): no host integer
// lives there.
constexpr std::uintptr_t CANCEL_FLAG_END_ADDRESS = std::uintptr_t(1) << 47;

// Whether the 4 bytes at `address` can be read. The kernel copies them for
// process_vm_readv on the own process and reports an unmapped page as EFAULT
// (or a short copy) where a plain load would kill the process. Where the
// call itself is refused (ENOSYS, EPERM under a seccomp filter) the word is
// trusted, as it was before there was a probe.
inline bool cancel_word_readable(std::uintptr_t address) noexcept {
    std::int32_t word;
    iovec local{&word, sizeof word};
    iovec remote{reinterpret_cast<void *>(address), sizeof word};
    const int saved_errno = errno;
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    const bool unreadable = n < 0 ? errno == EFAULT : n != static_cast<ssize_t>(sizeof word);
    errno = saved_errno;
    return !unreadable;
}

// Per-call cancellation state. `vorel_cancel` is the host's 32-bit flag word
// (null when the caller passed 0); `vorel_aborted` only ever goes false -> true,
// and guards no other data, so relaxed loads and stores suffice.
struct CancelState {
    const volatile std::int32_t *vorel_cancel;
    std::atomic<bool> vorel_aborted{false};

    // Linux never maps the lowest 64 KiB, so no host integer lives there: a
    // small nonzero value is a switch or a count passed by mistake. A value
    // past the user address space, or one the process cannot read, is no
    // flag word either; reading through any of them would kill the process.
    // One probe per call, here, before any work item reads the word.
    explicit CancelState(std::uintptr_t cancel_flag)
        : vorel_cancel(reinterpret_cast<const volatile std::int32_t *>(cancel_flag)) {
        if (cancel_flag != 0 &&
            (cancel_flag < CANCEL_FLAG_MIN_ADDRESS || cancel_flag >= CANCEL_FLAG_END_ADDRESS ||
             !cancel_word_readable(cancel_flag)))
            throw std::invalid_argument(
                "cancel_flag must be 0 or the address of the host's 32-bit flag word, "
                "not a small integer");
    }

    // Called at the start of every work item: true means skip the item.
    bool skip_item() noexcept {
        if (vorel_aborted.load(std::memory_order_relaxed))
            return true;
        if (vorel_cancel != nullptr && *vorel_cancel != 0) {
            vorel_aborted.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // Called after the region, still without the interpreter lock.
    void throw_if_aborted() const {
        if (vorel_aborted.load(std::memory_order_relaxed))
            throw AbortedError();
    }
};

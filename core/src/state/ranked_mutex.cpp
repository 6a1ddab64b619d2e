/*
 * Wraps std::mutex with a rank check. With QM_CHECK_LOCK_ORDER, a thread-local bit set records the
 * ranks this thread holds; without it, locking is plain.
 */
#include "state/ranked_mutex.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm {
namespace {

#ifdef QM_CHECK_LOCK_ORDER
// One bit per rank held by this thread.
thread_local unsigned held_ranks = 0;
#endif

} // namespace

void RankedMutex::lock() {
#ifdef QM_CHECK_LOCK_ORDER
    const auto bit = static_cast<unsigned>(rank_);
    // Any held bit at or above this rank aborts. For example, holding Running (bit 3) and then
    // taking Keys (bit 2) gives 8 >> 2 = 2. Taking the same rank twice aborts too.
    if ((held_ranks >> bit) != 0) {
        std::fprintf(stderr, "lock order violated: rank %u taken while holding ranks 0x%x\n", bit,
                     held_ranks);
        std::abort();
    }
    mutex_.lock();
    held_ranks |= 1u << bit;
#else
    mutex_.lock();
#endif
}

void RankedMutex::unlock() {
#ifdef QM_CHECK_LOCK_ORDER
    held_ranks &= ~(1u << static_cast<unsigned>(rank_));
#endif
    mutex_.unlock();
}

} // namespace qm

// Keeps a process forked after parallel calls usable.
//
// libgomp keeps a thread's pool of workers across fork(), but in the child
// those workers do not exist: the forking thread's next parallel region would
// wait for them forever. The child handler sets that thread's team size to 1,
// so its regions run serially, which libgomp does without touching the pool
// (results do not depend on the team size). Threads the child starts later
// build pools of their own and run in parallel as usual.
#pragma once

#include <pthread.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace accel_fork {

inline void serial_in_child() {
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
}

// Registers the child handler once per shared object, however often the
// module's start-up runs. A failed registration (no memory at import) leaves
// only a forked child's parallel calls as they were, so it is not an error.
inline void install_fork_guard() {
    static const bool installed = pthread_atfork(nullptr, nullptr, serial_in_child) == 0;
    (void)installed;
}

} // namespace accel_fork

#pragma once

// Clang's capability attributes, which let `-Wthread-safety` check at compile time that a field
// is only touched with its lock held and that a step's caller holds the lock it expects. Other
// compilers (gcc builds the project) see them as nothing, so they cost nothing at run time.
//
//   GUARDED_BY(mu)        on a field: read or written only with mu held (shared is enough to read)
//   PT_GUARDED_BY(mu)     on a pointer field: what it points to is guarded by mu
//   REQUIRES(mu)          on a step: its caller holds mu exclusively (the "...Locked" helpers)
//   REQUIRES_SHARED(mu)   on a step: its caller holds mu at least shared
//   EXCLUDES(mu)          on a step: its caller must not hold mu (the step takes it)
//   ACQUIRE / RELEASE, ACQUIRE_SHARED / RELEASE_SHARED, TRY_ACQUIRE: steps that take or let go
//                         of a capability (the lock types in mutex.h)
//   CAPABILITY, SCOPED_CAPABILITY: a lock type; an RAII holder of one
//   RETURN_CAPABILITY(mu) on a step that hands out a reference to mu
//   ASSERT_CAPABILITY(mu) on a step that checks (or states) that mu is held
//   NO_THREAD_SAFETY_ANALYSIS: a step the analysis cannot follow (a lock handed between threads
//                         or kept past the scope that took it); say why beside each use

#if defined(__clang__)
#define PARLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PARLO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PARLO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PARLO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PARLO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PARLO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PARLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PARLO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PARLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PARLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PARLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PARLO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PARLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PARLO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PARLO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PARLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PARLO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PARLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PARLO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) PARLO_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) PARLO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PARLO_THREAD_ANNOTATION(no_thread_safety_analysis)

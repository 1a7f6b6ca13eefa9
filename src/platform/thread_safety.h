// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which critical section
// guards a field, which a function needs held, which it takes or gives back. The driver's
// sources are compiled with the analysis under clang; other compilers see empty macros.
//
// The analysis knows nothing of re-entry: a function that enters a critical section its caller
// may already hold is not marked, only the helpers that rely on the caller's hold (ZEL_REQUIRES).
#pragma once

#if defined(__clang__)
#define ZEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define ZEL_CAPABILITY(name) ZEL_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define ZEL_SCOPED_CAPABILITY ZEL_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define ZEL_GUARDED_BY(lock) ZEL_THREAD_ANNOTATION(guarded_by(lock))
// A function called only with the locks held.
#define ZEL_REQUIRES(...) ZEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that returns holding the locks, or that gives them back.
#define ZEL_ACQUIRE(...) ZEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZEL_RELEASE(...) ZEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function whose lock use the analysis cannot follow; each use says why.
#define ZEL_NO_THREAD_SAFETY_ANALYSIS ZEL_THREAD_ANNOTATION(no_thread_safety_analysis)

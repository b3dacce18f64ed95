/*
 * Replaces glibc's allocating functions in the test executable with wrappers that raise a
 * per-thread tally and forward to glibc, so memory still comes from the same heap and free needs
 * no wrapper. The tally moves only while a ScopedAllocationCounter is alive on that thread: its
 * constructor zeroes the tally and raises a depth, and its destructor lowers the depth. Builds
 * without the wrappers keep the class, whose count then stays at zero.
 */
#include "AllocationCounter.h"

#include <cstddef>

// Sanitizers bring their own allocator; leave it alone under them.
#if defined(__GLIBC__) && ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
 #define KTR_COUNT_ALLOCATIONS 1
 #if defined(__has_feature)
  #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
   #undef KTR_COUNT_ALLOCATIONS
  #endif
 #endif
#endif

namespace
{
// Constant-initialised integers, so that touching them inside malloc runs no constructor.
thread_local long allocations = 0;
thread_local int counting = 0;

inline void note() noexcept
{
    if (counting > 0)
        ++allocations;
}
} // namespace

#ifdef KTR_COUNT_ALLOCATIONS
// glibc's own entry points; the definitions below interpose the public names
// for this executable and forward to them.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);

void* malloc (std::size_t size)
{
    note();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    note();
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size)
{
    note();
    return __libc_realloc (p, size);
}

void* memalign (std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign (alignment, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    note();
    void* p = __libc_memalign (alignment, size);

    // A failure is reported by the return value and leaves *out as it was.
    if (p == nullptr)
        return 12; // ENOMEM

    *out = p;
    return 0;
}
}
#endif

namespace ktrtest
{

#ifdef KTR_COUNT_ALLOCATIONS
const bool ScopedAllocationCounter::available = true;
#else
const bool ScopedAllocationCounter::available = false;
#endif

ScopedAllocationCounter::ScopedAllocationCounter()
{
    // Instances on one thread share the tally, so a nested one restarts the count of the outer.
    allocations = 0;
    ++counting;
}

ScopedAllocationCounter::~ScopedAllocationCounter() { --counting; }

long ScopedAllocationCounter::count() const { return allocations; }

} // namespace ktrtest

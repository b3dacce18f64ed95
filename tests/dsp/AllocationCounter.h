#pragma once

namespace ktrtest
{

/** Counts the heap allocations (malloc, calloc, realloc, aligned forms, and so
    operator new) made by the current thread while an instance is alive, for the
    "process allocates nothing" tests. On glibc builds without a sanitizer the
    test executable interposes the allocator (AllocationCounter.cpp); elsewhere
    `available` is false and nothing is counted. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

    long count() const;

    static const bool available;
};

} // namespace ktrtest

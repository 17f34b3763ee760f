#pragma once
// Counts every heap allocation of the process, for benchmarks and tests that must show none.
// Replaces the global operator new and delete: include this header in exactly one translation
// unit of an executable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

/// Heap allocations made so far by the whole process.
inline std::atomic<size_t> gAllocations{0};

// (The compiler sees malloc and free pair up with new and delete here and warns of a mismatch
// that is none.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

#include "AllocationBudget.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

// Every unaligned form of new and delete is replaced together, so memory from one
// is always returned through its own counterpart.

namespace {

std::atomic<bool> GLimited{false};
std::atomic<long long> GLeft{0};

void* Allocate(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p && GLimited.load()) {
        const auto used = static_cast<long long>(malloc_usable_size(p));
        if (GLeft.fetch_sub(used) < used) {
            GLeft += used;
            std::free(p);
            return nullptr;
        }
    }
    return p;
}

// Memory given back while the budget holds can be handed out again, as in a process.
void Free(void* p)
{
    if (p && GLimited.load())
        GLeft += static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

void* AllocateOrThrow(std::size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void SetAllocationBudget(std::size_t bytes)
{
    GLeft = static_cast<long long>(bytes);
    GLimited = true;
}

void ClearAllocationBudget()
{
    GLimited = false;
}

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void operator delete(void* p) noexcept
{
    Free(p);
}
void operator delete[](void* p) noexcept
{
    Free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}

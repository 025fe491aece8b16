#pragma once

#include <cstddef>

// The test program's operator new fails with std::bad_alloc once the bytes it
// has handed out since the budget was set, less those given back, pass the
// budget, as a process does when its address space runs out. Off until set.
void SetAllocationBudget(std::size_t bytes);
void ClearAllocationBudget();

// Sets a budget for one scope.
struct TAllocationBudget {
    explicit TAllocationBudget(std::size_t bytes) { SetAllocationBudget(bytes); }
    ~TAllocationBudget() { ClearAllocationBudget(); }
    TAllocationBudget(const TAllocationBudget&) = delete;
    TAllocationBudget& operator=(const TAllocationBudget&) = delete;
};

#pragma once

#include <atomic>

// A count that one thread changes and another may read: a relaxed atomic,
// so that its writer pays a plain store and a reader sees a value it had a
// moment ago, which is all a policy or a figure needs. Not for counts two
// threads change.
template <typename T>
class SingleWriterCount {
public:
    T get() const { return value_.load(std::memory_order_relaxed); }
    void operator=(T value) { value_.store(value, std::memory_order_relaxed); }
    void operator+=(T delta) { *this = get() + delta; }
    void operator-=(T delta) { *this = get() - delta; }

private:
    std::atomic<T> value_ = 0;
};

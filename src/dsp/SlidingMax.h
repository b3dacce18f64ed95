#pragma once

#include <cstdint>
#include <vector>

namespace dyn
{

/** The largest of the last `span + 1` values pushed, in O(1) per value on
    average: a deque whose values fall strictly from head to tail, kept in a
    ring of `span + 4` slots. A new value equal to the newest entry replaces
    it, so a held maximum expires `span + 1` values after the latest of equal
    values.

    `prepare` allocates; `push` and `reset` allocate nothing. */
class SlidingMax
{
public:
    void prepare (int newSpan)
    {
        span = newSpan < 0 ? 0 : newSpan;
        value.assign ((size_t) span + 4, 0.0);
        time.assign ((size_t) span + 4, 0);
        reset();
    }

    void reset() noexcept
    {
        head = tail = 0;
        count = 0;
    }

    /** Adds `v` and returns the largest value of the window that ends with it. */
    double push (double v) noexcept
    {
        const int ring = span + 4;

        while (head != tail && time[(size_t) head] < count - span)
            head = head + 1 == ring ? 0 : head + 1;

        while (head != tail)
        {
            const int newest = tail == 0 ? ring - 1 : tail - 1;

            if (v < value[(size_t) newest])
                break;

            tail = newest;
        }

        value[(size_t) tail] = v;
        time[(size_t) tail] = count;
        tail = tail + 1 == ring ? 0 : tail + 1;
        ++count;

        return value[(size_t) head];
    }

    double max() const noexcept { return value[(size_t) head]; }
    int64_t headTime() const noexcept { return time[(size_t) head]; }
    int64_t pushed() const noexcept { return count; }
    int size() const noexcept { return (tail - head + span + 4) % (span + 4); }

private:
    std::vector<double> value;
    std::vector<int64_t> time;
    int span = 0;
    int head = 0;
    int tail = 0;
    int64_t count = 0;
};

} // namespace dyn

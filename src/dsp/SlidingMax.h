#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dyn
{

/** The largest of the last `span + 1` values pushed, in O(1) per value on
    average: a deque whose values fall strictly from head to tail, kept in a
    ring of a power of two slots (at least span + 1, all a window can hold).
    A new value equal to the newest entry replaces it, so a held maximum
    expires `span + 1` values after the latest of equal values.

    A loop that pushes many values takes the deque's indices out in a `Run`
    and puts them back after, so that they stay in registers meanwhile.

    `prepare` allocates; `push` and `reset` allocate nothing. */
class SlidingMax
{
public:
    void prepare (int newSpan)
    {
        span = newSpan < 0 ? 0u : (std::uint32_t) newSpan;
        std::size_t slots = 1;

        while (slots < (std::size_t) span + 1)
            slots <<= 1;

        mask = slots - 1;
        value.assign (slots, 0.0);
        time.assign (slots, 0u);
        reset();
    }

    void reset() noexcept
    {
        head = tail = 0;
        count = 0;
    }

    /** The deque's indices and storage, for pushes in a loop. */
    struct Run
    {
        double* value;
        std::uint32_t* time; // push counts modulo 2^32, which ages within a window never reach
        std::size_t mask, head, tail;
        std::uint32_t span;
        int64_t count;

        /** Adds `v` and returns the largest value of the window that ends with it. */
        double push (double v) noexcept
        {
            // The entries' times rise from head to tail and the window moves
            // by one, so at most the head leaves it.
            const auto now = (std::uint32_t) count;

            if (head != tail && now - time[head & mask] > span)
                ++head;

            while (head != tail && ! (v < value[(tail - 1) & mask]))
                --tail;

            value[tail & mask] = v;
            time[tail & mask] = now;
            ++tail;
            ++count;

            return value[head & mask];
        }
    };

    Run begin() noexcept { return { value.data(), time.data(), mask, head, tail, span, count }; }

    void end (const Run& run) noexcept
    {
        head = run.head;
        tail = run.tail;
        count = run.count;
    }

    /** Adds `v` and returns the largest value of the window that ends with it. */
    double push (double v) noexcept
    {
        auto run = begin();
        const double largest = run.push (v);
        end (run);
        return largest;
    }

    double max() const noexcept { return value[head & mask]; }
    int64_t headTime() const noexcept { return count - (int64_t) ((std::uint32_t) count - time[head & mask]); }
    int64_t pushed() const noexcept { return count; }
    int size() const noexcept { return (int) (tail - head); }

private:
    std::vector<double> value;
    std::vector<std::uint32_t> time;
    std::uint32_t span = 0;
    std::size_t mask = 0;
    std::size_t head = 0, tail = 0; // running indices; an entry's slot is its index & mask
    int64_t count = 0;
};

} // namespace dyn

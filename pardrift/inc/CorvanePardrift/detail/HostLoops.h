// Parallel loops of the plug-in's host code, run on Kokkos' default host
// execution space: one runtime owns the threads, and their number follows
// Kokkos' settings (--kokkos-threads, KOKKOS_NUM_THREADS, OMP_NUM_THREADS).
#ifndef CORVANEPARDRIFT_DETAIL_HOSTLOOPS_H
#define CORVANEPARDRIFT_DETAIL_HOSTLOOPS_H

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace Corvane::Pardrift::detail {

    using host_space = Kokkos::DefaultHostExecutionSpace;

    // Threads of the host space; 1 while Kokkos is down.
    inline int host_threads() { return Kokkos::is_initialized() ? int(host_space().concurrency()) : 1; }

    // How the iterations of a loop are handed to threads: in equal
    // contiguous shares (even work per iteration), or in small chunks taken
    // on demand (work varying between iterations).
    enum class Balance { even, uneven };

    // body(i) for every i in [0, n). The loop runs on the calling thread
    // when parallel is false, with one host thread, and while Kokkos is down;
    // Kokkos itself runs it serially inside another parallel region or on a
    // thread other than the one that brought it up. Bodies must not throw,
    // and nothing may depend on which thread runs which i.
    template <class Body>
    void host_for(const char* label, long n, const Body& body, Balance balance = Balance::even, bool parallel = true)
    {
        if (n <= 0) {
            return;
        }
        if (!parallel || n == 1 || host_threads() == 1) {
            for (long i = 0; i < n; ++i) {
                body(i);
            }
            return;
        }
        if (balance == Balance::even) {
            Kokkos::parallel_for(label, Kokkos::RangePolicy<host_space, Kokkos::IndexType<long>>(0, n), body);
        }
        else {
            using policy = Kokkos::RangePolicy<host_space, Kokkos::Schedule<Kokkos::Dynamic>, Kokkos::IndexType<long>>;
            Kokkos::parallel_for(label, policy(0, n).set_chunk_size(1), body);
        }
        host_space().fence();
    }

    // The half-open range of part `part` of `nparts` nearly equal parts of [0, n).
    inline std::pair<long, long> part_range(long n, long nparts, long part)
    {
        return {n * part / nparts, n * (part + 1) / nparts};
    }

    // Host storage of trivially copyable values that grows on demand and keeps
    // its pages between uses (growing drops the old contents). Memory is
    // aligned for SIMD transforms and left uninitialised.
    template <class T>
    class ScratchArray {
       public:
        static constexpr std::size_t k_alignment = 64;

        T* get(std::size_t n)
        {
            if (n > m_capacity) {
                const std::size_t bytes = (n * sizeof(T) + k_alignment - 1) / k_alignment * k_alignment;
                m_data.reset(static_cast<T*>(std::aligned_alloc(k_alignment, bytes)));
                if (!m_data) {
                    throw std::bad_alloc();
                }
                m_capacity = n;
            }
            return m_data.get();
        }
        std::size_t capacity() const { return m_capacity; }

       private:
        struct Free {
            void operator()(T* p) const { std::free(p); }
        };
        std::unique_ptr<T, Free> m_data;
        std::size_t m_capacity = 0;
    };

}  // namespace Corvane::Pardrift::detail

#endif

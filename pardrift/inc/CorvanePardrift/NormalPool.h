// The process-wide pool of standard-normal deviates that the batch
// fluctuation pass reads, one number per patch bin at the bin's flat index.
#ifndef CORVANEPARDRIFT_NORMALPOOL_H
#define CORVANEPARDRIFT_NORMALPOOL_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/KokkosArray.h"

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Corvane::Pardrift {

    // Number i of the pool is a function of the seed and i only: the pool is
    // cut into blocks of block_length numbers, and block b is drawn in order,
    // by Box-Muller from 64-bit uniforms, from generator state b mod nstates
    // of an XorShift64 pool seeded with `seed` (block b + nstates continues
    // where block b left that state). The thread count plays no part.
    //
    // Storage is allocated without initialisation, default_length numbers at
    // first (pages never touched cost nothing), and blocks are generated only
    // as far as a request needs; a request beyond the storage extends it.
    class PARDRIFT_EXPORT NormalPool {
       public:
        using db_vt = Kokkos::View<double*>;

        static constexpr std::uint64_t seed = 2020;
        static constexpr std::size_t row_length = 256;  // numbers drawn per row
        static constexpr std::size_t block_rows = 256;  // rows per block
        static constexpr std::size_t block_length = row_length * block_rows;
        static constexpr std::size_t default_length = 204800000;
        static constexpr int nstates = int(default_length / block_length);  // 3125

        // The process's pool, made on first use and released when Kokkos is
        // finalised. Kokkos must be running.
        static std::shared_ptr<NormalPool> shared();

        // A pool of its own (the shared one is what the samplers use), whose
        // storage starts at initial_length numbers, rounded up to whole blocks.
        explicit NormalPool(std::size_t initial_length = default_length);
        ~NormalPool();
        NormalPool(const NormalPool&) = delete;
        NormalPool& operator=(const NormalPool&) = delete;

        // The first count numbers, generated as far as needed.
        db_vt normals(std::size_t count);

        // Numbers generated so far (whole blocks) and the storage's length.
        std::size_t generated() const;
        std::size_t capacity() const;

       private:
        struct Generator;
        void generate_blocks(std::size_t first_block, std::size_t end_block);

        mutable std::mutex m_mutex;
        std::unique_ptr<Generator> m_generator;
        std::size_t m_initial_length;
        db_vt m_storage;
        std::size_t m_nblocks = 0;
    };

}  // namespace Corvane::Pardrift

#endif

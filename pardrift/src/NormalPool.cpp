/*
 * Keeps one growing sequence of standard normal numbers in Kokkos memory and hands out prefixes of
 * it. A request enters through normals, which enlarges the storage if needed, has generate_blocks
 * fill just the blocks not made yet, and returns a view of the first values. A block draws from
 * the generator state at its index modulo nstates, and blocks sharing a state run in ascending
 * order, so a value depends on its position and not on how the requests were split.
 */
#include "CorvanePardrift/NormalPool.h"

#include "Corvane/Util/Exceptions.h"

#include <Kokkos_Random.hpp>

#include <algorithm>

namespace Corvane::Pardrift {

    using exec_space = KokkosArray::exec_space;
    using states_t = Kokkos::Random_XorShift64_Pool<exec_space>;

    struct NormalPool::Generator {
        states_t states;
    };

    namespace {

        // Fills blocks [first_block, first_block + league) with one generator
        // state each; the caller keeps the state indices of one launch distinct.
        struct GenerateBlocks {
            NormalPool::db_vt storage;
            states_t states;
            std::size_t first_block;

            KOKKOS_INLINE_FUNCTION void operator()(const std::size_t i) const
            {
                constexpr std::uint64_t range_min = 1;
                constexpr std::uint64_t range_max = 18446744073709551614ULL;  // 2^64 - 2
                constexpr double two_pi = 6.283185307179586;
                const std::size_t block = first_block + i;
                // Asking for a state by index takes no lock, so two blocks running at once on one
                // index would draw the same numbers and overwrite each other's state.
                auto gen = states.get_state(int(block % NormalPool::nstates));
                const std::size_t base = block * NormalPool::block_length;
                // Values are made in pairs, so block_length must be even or the last pair would
                // spill into the next block.
                for (std::size_t k = 0; k < NormalPool::block_length; k += 2) {
                    // range_min of 1 keeps u1 away from 0 and the log finite.
                    const double u1 = gen.urand64(range_min, range_max) / (double)range_max;
                    const double u2 = gen.urand64(range_min, range_max) / (double)range_max;
                    // Box-Muller: one radius and one angle give two independent normals. As a
                    // double range_max is 2^64, so the smallest u1 is 2^-64 and the radius stays
                    // below sqrt(128 ln 2), about 9.42.
                    const double r = Kokkos::Experimental::sqrt(-2.0 * Kokkos::Experimental::log(u1));
                    storage(base + k) = r * Kokkos::Experimental::cos(two_pi * u2);
                    storage(base + k + 1) = r * Kokkos::Experimental::sin(two_pi * u2);
                }
                // Stores the advanced state, from which block + nstates carries on in a later
                // launch.
                states.free_state(gen);
            }
        };

        std::mutex g_shared_mutex;
        std::shared_ptr<NormalPool> g_shared_pool;

    }  // namespace

    std::shared_ptr<NormalPool> NormalPool::shared()
    {
        std::lock_guard<std::mutex> lock(g_shared_mutex);
        if (!g_shared_pool) {
            if (!Kokkos::is_initialized()) {
                BOOST_THROW_EXCEPTION(
                    RuntimeError() << errmsg{"the normal-number pool needs a running Kokkos (it is not initialised): "
                                             "create a KokkosEnv before sampling diffusions"});
            }
            g_shared_pool = std::make_shared<NormalPool>();
            // Views must go before Kokkos does.
            Kokkos::push_finalize_hook([]() {
                // The hook takes the same lock as shared(). It drops this reference only, so
                // callers must have released theirs before Kokkos finalizes.
                std::lock_guard<std::mutex> hook_lock(g_shared_mutex);
                g_shared_pool.reset();
            });
        }
        return g_shared_pool;
    }

    NormalPool::NormalPool(std::size_t initial_length)
        : m_generator(std::make_unique<Generator>()),
          m_initial_length((initial_length + block_length - 1) / block_length * block_length)
    {
        m_generator->states.init(seed, nstates);
    }

    // Defaulted here and not in the header because the unique_ptr needs the complete Generator to
    // delete it.
    NormalPool::~NormalPool() = default;

    std::size_t NormalPool::generated() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nblocks * block_length;
    }

    std::size_t NormalPool::capacity() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_storage.extent(0);
    }

    NormalPool::db_vt NormalPool::normals(std::size_t count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (count == 0) {
            return db_vt("Normals", 0);
        }
        const std::size_t nblocks = (count + block_length - 1) / block_length;
        const std::size_t length = nblocks * block_length;
        if (length > m_storage.extent(0)) {
            // The new memory starts with undefined contents: finished blocks are copied over, and
            // m_nblocks marks where valid values end. Views returned earlier keep the old
            // allocation alive, with the same values.
            db_vt grown(Kokkos::view_alloc(std::string("Normals"), Kokkos::WithoutInitializing),
                        std::max(length, m_initial_length));
            if (m_nblocks > 0) {
                const std::pair<std::size_t, std::size_t> done(0, m_nblocks * block_length);
                Kokkos::deep_copy(Kokkos::subview(grown, done), Kokkos::subview(m_storage, done));
            }
            m_storage = grown;
        }
        if (nblocks > m_nblocks) {
            generate_blocks(m_nblocks, nblocks);
            m_nblocks = nblocks;
        }
        return Kokkos::subview(m_storage, std::pair<std::size_t, std::size_t>(0, count));
    }

    void NormalPool::generate_blocks(std::size_t first_block, std::size_t end_block)
    {
        // One launch per run of blocks whose state indices are distinct.
        std::size_t block = first_block;
        while (block < end_block) {
            // Stops at the next multiple of nstates, so no state index repeats within a launch.
            // With nstates 4, blocks 3 to 8 run as [3, 4), [4, 8) and [8, 9).
            const std::size_t round_end = std::min(end_block, (block / nstates + 1) * nstates);
            Kokkos::parallel_for("GenerateNormals", Kokkos::RangePolicy<exec_space>(0, round_end - block),
                                 GenerateBlocks{m_storage, m_generator->states, block});
            // The next round takes up the states this one stores, so it must have finished.
            Kokkos::fence();
            block = round_end;
        }
    }

}  // namespace Corvane::Pardrift

// Lower bounds that the simulation's stages are measured against, taken in
// the same process and on the same shapes: the 2-D transforms the physics of
// one window needs, the bare FFTW passes the host convolution makes of it, a
// streaming copy of a patch array from memory, and the process's resident
// size.
#ifndef PARDRIFT_BENCH_FLOORS_H
#define PARDRIFT_BENCH_FLOORS_H

#include <cstddef>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace Corvane::Bench {

    // The path's own passes: the 1-D transforms the host convolution makes
    // for an (nwires, nticks) window with ngroups impact groups (odd), as bare FFTW plans run the
    // way the toolkit runs its array transforms (single-threaded plans,
    // estimated unless measured ones are asked for; a batch of at least 2^18 elements split into one part per
    // thread), executed on buffers of the window's size:
    //   per mirror pair: forward along ticks and along wires, in place, and
    //   back along wires;
    //   the centre group: real forward along ticks, forward and back along
    //   wires;
    //   the sum: back along ticks;
    // and, for a window whose response matrices are not cached yet, one
    // forward transform along wires of each group's response matrix.
    class PathPassesFloor {
       public:
        // How the plans are made: estimated, as the toolkit makes them, or
        // measured (FFTW_MEASURE), to show what measuring would gain.
        enum class Planning { estimated, measured };

        // nthreads: threads for large batches; 0 takes the toolkit's
        // (Array::fft_threads()).
        explicit PathPassesFloor(int nthreads = 0, Planning planning = Planning::estimated);
        ~PathPassesFloor();
        PathPassesFloor(const PathPassesFloor&) = delete;
        PathPassesFloor& operator=(const PathPassesFloor&) = delete;

        struct Result {
            double seconds = 0;           // charge transforms only (responses cached)
            double response_seconds = 0;  // the response matrices' transforms
            int transforms = 0;           // batched 1-D transforms of whole arrays, charge only
            int response_transforms = 0;
            double planning_seconds = 0;  // making the window shape's plans, before any run
        };

        // Whether run() also times the transforms of the response matrices,
        // which a warm call takes from its cache.
        enum class Responses { skipped, timed };

        // The host path's transforms (above), or the device path's: per
        // mirror pair and for the centre group, forward along ticks and
        // along wires; the sum back along wires and along ticks; and a
        // response matrix forward along both axes.
        enum class Path { host, device };

        // One timed run of the window's transforms (the plans are made, and
        // the buffers touched, before the clock starts). Best of repeats runs.
        Result run(int nwires, int nticks, int ngroups, int repeats = 1, Responses responses = Responses::timed,
                   Path path = Path::host);

        int nthreads() const { return m_nthreads; }

       private:
        struct Plans;
        Plans& plans_for(int nwires, int nticks);

        int m_nthreads;
        Planning m_planning;
        std::map<std::pair<int, int>, std::unique_ptr<Plans>> m_plans;
    };

    // The transforms the physics of an (nwires, nticks) window with ngroups
    // impact groups (odd) needs, whatever path computes it: one 2-D complex
    // forward transform per mirror pair of groups (the pair packed as the
    // real and imaginary parts of one array), one 2-D real-to-complex
    // transform of the centre group, and one 2-D complex inverse of the
    // summed spectrum; each a single FFTW plan over the whole window, made
    // with FFTW_MEASURE and FFTW's own threads at the floor's thread count.
    // Response spectra are left out (warm calls take them from a cache).
    class Transform2DFloor {
       public:
        // nthreads: FFTW threads of the plans; 0 takes the toolkit's
        // (Array::fft_threads()).
        explicit Transform2DFloor(int nthreads = 0);
        ~Transform2DFloor();
        Transform2DFloor(const Transform2DFloor&) = delete;
        Transform2DFloor& operator=(const Transform2DFloor&) = delete;

        struct Result {
            double seconds = 0;
            int transforms = 0;  // 2-D transforms of whole windows
        };

        // The best of `repeats` timed runs (plans made and buffers touched
        // before the clock starts).
        Result run(int nwires, int nticks, int ngroups, int repeats = 1);

        int nthreads() const { return m_nthreads; }

       private:
        struct Plans;
        Plans& plans_for(int nwires, int nticks);

        int m_nthreads;
        std::map<std::pair<int, int>, std::unique_ptr<Plans>> m_plans;
    };

    // Seconds of one batch of howmany complex backward transforms of n
    // contiguous points each, in place, with plans made and buffers touched
    // before the clock starts, split over threads as the toolkit splits large
    // batches, best of repeats: the FFT floor of drawing noise waveforms.
    // nthreads 0 takes the toolkit's (Array::fft_threads()).
    double inverse_fft_batch_seconds(int n, int howmany, int nthreads = 0, int repeats = 3);

    // Seconds of one streaming copy of nfloats single-precision values
    // between two buffers already touched, best of repeats: what reading the
    // patch bins once and writing them once costs at memory speed. Before
    // each timed copy the caches are flushed (a buffer of twice the
    // last-level cache is written over), so that both buffers come from
    // memory however small they are. The copy is split into contiguous parts
    // over the process's OpenMP threads (one thread when OMP_NUM_THREADS=1),
    // so that the floor follows the thread count of the stages it is
    // compared with.
    double streaming_copy_seconds(std::size_t nfloats, int repeats = 3);

    // Resident set size of the process now and at its peak, in bytes, from
    // /proc/self/status; 0 when it cannot be read.
    std::size_t resident_bytes();
    std::size_t peak_resident_bytes();
    // Resets the peak to the current resident size (Linux clear_refs);
    // returns false when the kernel refuses.
    bool reset_peak_resident();

}  // namespace Corvane::Bench

#endif

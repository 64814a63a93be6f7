// Lower bounds that the simulation's stages are measured against, taken in
// the same process and on the same shapes: the bare FFTW transforms of the
// host convolution of one window, a streaming copy of a patch array, and the
// process's resident size.
#ifndef PARDRIFT_BENCH_FLOORS_H
#define PARDRIFT_BENCH_FLOORS_H

#include <cstddef>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace Corvane::Bench {

    // The transforms the host convolution makes for an (nwires, nticks)
    // window with ngroups impact groups (odd), as bare FFTW plans run the
    // way the toolkit runs its array transforms (estimated single-threaded
    // plans; a batch of at least 2^18 elements split into one part per
    // thread), executed on buffers of the window's size:
    //   per mirror pair: forward along ticks and along wires, in place, and
    //   back along wires;
    //   the centre group: real forward along ticks, forward and back along
    //   wires;
    //   the sum: back along ticks;
    // and, for a window whose response matrices are not cached yet, one
    // forward transform along wires of each group's response matrix.
    class ConvolutionFloor {
       public:
        // nthreads: threads for large batches; 0 takes the toolkit's
        // (Array::fft_threads()).
        explicit ConvolutionFloor(int nthreads = 0);
        ~ConvolutionFloor();
        ConvolutionFloor(const ConvolutionFloor&) = delete;
        ConvolutionFloor& operator=(const ConvolutionFloor&) = delete;

        struct Result {
            double seconds = 0;       // charge transforms only (responses cached)
            double response_seconds = 0;  // the response matrices' transforms
            int transforms = 0;       // batched 1-D transforms of whole arrays, charge only
            int response_transforms = 0;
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
    // patch bins once and writing them once costs at memory speed. The copy
    // is split into contiguous parts over the process's OpenMP threads (one
    // thread when OMP_NUM_THREADS=1), so that the floor follows the thread
    // count of the stages it is compared with.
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

// A frame filter that checks a Kokkos installation: it passes every frame on
// unchanged and, per frame, times 100 repetitions of y^T A x over an all-ones
// 4096 x 1024 matrix, printing the result check, the time and the bandwidth.
#ifndef CORVANEPARDRIFT_KOKKOSTESTFRAMEFILTER_H
#define CORVANEPARDRIFT_KOKKOSTESTFRAMEFILTER_H

#include "CorvanePardrift/Export.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrameFilter.h"

namespace Corvane::Pardrift {

    class PARDRIFT_EXPORT KokkosTestFrameFilter : public IFrameFilter, public IConfigurable {
       public:
        KokkosTestFrameFilter();
        ~KokkosTestFrameFilter() override;

        // out = in; runs the benchmark for a non-null frame. Always true.
        bool operator()(const input_pointer& in, output_pointer& out) override;

        // No keys: a null value.
        Configuration default_configuration() const override;
        // Keeps a copy of cfg, which nothing reads.
        void configure(const Configuration& cfg) override;

       private:
        Configuration m_cfg;
    };

}  // namespace Corvane::Pardrift

#endif

/*
 * Hands each frame on unchanged and, when the frame is not null, runs the yAx benchmark before
 * returning. The benchmark takes nothing from the frame or the configuration, and its figures go
 * to standard output between the start and end lines.
 */
#include "CorvanePardrift/KokkosTestFrameFilter.h"

#include "KokkosTestFrameFilter_kernels.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/NamedFactory.h"

#include <iostream>

CORVANE_FACTORY(KokkosTestFrameFilter, Corvane::Pardrift::KokkosTestFrameFilter, Corvane::IFrameFilter,
                Corvane::IConfigurable)

namespace Corvane::Pardrift {

    KokkosTestFrameFilter::KokkosTestFrameFilter() = default;
    KokkosTestFrameFilter::~KokkosTestFrameFilter() = default;

    Configuration KokkosTestFrameFilter::default_configuration() const { return Configuration(); }

    void KokkosTestFrameFilter::configure(const Configuration& cfg) { m_cfg = cfg; }

    bool KokkosTestFrameFilter::operator()(const input_pointer& in, output_pointer& out)
    {
        // Set before the null test, so a null input is passed on as well, without running the
        // benchmark.
        out = in;
        if (!in) {
            return true;
        }
        std::cout << "========== KokkosTestFrameFilter: start ==========" << std::endl;
        try {
            detail::run_yax_benchmark();
        }
        catch (const Exception& err) {
            // An Exception is reported and the frame still goes through; other exception types
            // propagate to the caller.
            std::cerr << boost::diagnostic_information(err) << std::endl;
        }
        std::cout << "========== KokkosTestFrameFilter: end ==========" << std::endl;
        return true;
    }

}  // namespace Corvane::Pardrift

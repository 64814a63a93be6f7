// Converts a frame's signal in mV to ADC counts.
#ifndef CORVANE_STD_DIGITIZER_H
#define CORVANE_STD_DIGITIZER_H

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrameFilter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace Corvane::Std {

    // How a voltage between two ADC levels becomes a count.
    enum class AdcRounding { nearest, down };

    // An ADC of 2^bits counts over [0, full_scale) mV: the count of
    // (v + baseline) / (full_scale / 2^bits), rounded, held within 0 and
    // 2^bits - 1 (saturation).
    struct CORVANE_EXPORT AdcScale {
        int bits = 12;
        double full_scale = 2000.0;  // mV
        AdcRounding rounding = AdcRounding::nearest;

        double top() const { return double((1L << bits) - 1); }
        // v and baseline in mV; v must not be NaN. Inline, as the digitizer
        // converts every sample of a frame with it.
        double count(double v, double baseline) const
        {
            const double levels = (v + baseline) * double(1L << bits) / full_scale;
            const double c = rounding == AdcRounding::nearest ? nearest_level(levels) : std::floor(levels);
            return std::clamp(c, 0.0, top());
        }

        // std::nearbyint(x), bit for bit. For 0 < x < 2^52 adding 2^52 rounds x
        // to a whole number as nearbyint does (in the current rounding mode),
        // and taking it away again is exact: no library call per sample.
        // Zero, negative, huge and NaN values take the library's call, which
        // keeps the sign of a zero.
        static double nearest_level(double x)
        {
            constexpr double two_to_52 = 4503599627370496.0;
            if (x > 0.0 && x < two_to_52) {
                // A whole zero comes out negative when rounding downwards: fabs keeps it +0.
                return std::fabs((x + two_to_52) - two_to_52);
            }
            return std::nearbyint(x);
        }
    };

    // Configuration ("corvane config Digitizer --describe" lists the keys
    // with their defaults and units):
    //   anode        "AnodePlane:name", whose planes set each channel's baseline
    //   bits         resolution, 1 to 15 (counts are stored as int16)
    //   full_scale   the input range in mV that the 2^bits counts cover
    //   baselines    mV added to the signal before conversion, one per plane of
    //                a face in plane order (collection planes sit near the
    //                bottom of the range, induction planes in the middle)
    //   rounding     "nearest" (default) or "down" (to the level below)
    // Every trace becomes a trace of whole ADC counts over the same ticks; the
    // frame says its samples are ADC counts. A channel on no plane of the
    // anode, a non-finite sample or a frame that is already digitized is an
    // error, never a silent guess.
    class CORVANE_EXPORT Digitizer : public IFrameFilter, public IConfigurable {
       public:
        Digitizer();
        ~Digitizer() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& in, output_pointer& out) override;

        const AdcScale& scale() const { return m_scale; }

       private:
        AdcScale m_scale;
        std::unordered_map<int, double> m_baseline;  // mV by channel
    };

}  // namespace Corvane::Std

#endif

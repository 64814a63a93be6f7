// The check of one depo's values before it is sampled.
#ifndef CORVANEPARDRIFT_DETAIL_DEPOFIELDS_H
#define CORVANEPARDRIFT_DETAIL_DEPOFIELDS_H

#include "Corvane/Iface/IDepo.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

namespace Corvane::Pardrift::detail {

    // The first value of a depo that the sampler cannot take (not finite;
    // every comparison with NaN is false, so such a depo would slip past
    // every range check; or a negative width), or an empty string.
    inline std::string bad_field(const IDepo& depo)
    {
        const Point& pos = depo.pos();
        const std::pair<const char*, double> fields[] = {{"x", pos.x()},
                                                         {"y", pos.y()},
                                                         {"z", pos.z()},
                                                         {"time", depo.time()},
                                                         {"charge", depo.charge()},
                                                         {"extent_long", depo.extent_long()},
                                                         {"extent_tran", depo.extent_tran()}};
        for (const auto& [name, value] : fields) {
            if (!std::isfinite(value)) {
                return fmt::format("its {} is {}", name, value);
            }
        }
        if (depo.extent_long() < 0 || depo.extent_tran() < 0) {
            return fmt::format("its extents are {} and {} mm (a width is at least 0)", depo.extent_long(),
                               depo.extent_tran());
        }
        return "";
    }

}  // namespace Corvane::Pardrift::detail

#endif

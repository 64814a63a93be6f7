/*
 * Collects the names of the component types registered under a fixed list of interfaces and, for a
 * name that is not among them, words a hint with the nearest one. The hint is built on the same
 * list, so an interface left out of it goes missing from both.
 */
#include "Corvane/App/ComponentTypes.h"

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IDepoSetFilter.h"
#include "Corvane/Iface/IDepoSetSink.h"
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/String.h"

#include <set>

namespace Corvane::App {

    namespace {
        template <class... Interfaces>
        std::set<std::string> announced()
        {
            // A set keeps a type registered under several interfaces to one entry and leaves the
            // names sorted.
            std::set<std::string> types;
            (types.merge(Singleton<NamedFactoryRegistry<Interfaces>>::Instance().known_types()), ...);
            return types;
        }
    }  // namespace

    std::vector<std::string> known_component_types()
    {
        const auto types =
            announced<IDepoSetSource, IDepoSetFilter, IDepoFramer, IFrameFilter, IDepoSetSink, IFrameSink, IAnodePlane,
                      IPlaneImpactResponse, IRandom, IConfigurable, ITerminal>();
        return {types.begin(), types.end()};
    }

    std::string did_you_mean_type(const std::string& type)
    {
        const std::string nearest = String::nearest(type, known_component_types());
        // With no near name the result is empty, so it can be appended to a message as it is.
        return nearest.empty() ? "" : " (did you mean \"" + nearest + "\"?)";
    }

}  // namespace Corvane::App

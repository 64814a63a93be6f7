// A private table of component instances. While a scope is active on a
// thread, the factories make and find instances in it instead of in their
// process-wide tables, so two jobs of one process that name the same
// "type:name" each get their own component with their own settings.
#ifndef CORVANE_UTIL_INSTANCESCOPE_H
#define CORVANE_UTIL_INSTANCESCOPE_H

#include "Corvane/Util/Export.h"
#include "Corvane/Util/Interface.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Corvane {

    class CORVANE_EXPORT InstanceScope {
       public:
        InstanceScope() = default;
        InstanceScope(const InstanceScope&) = delete;
        InstanceScope& operator=(const InstanceScope&) = delete;

        // The instance of (classname, instname) in this scope, or null.
        Interface::pointer find(const std::string& classname, const std::string& instname) const;
        // The instance of (classname, instname), made by make when new.
        Interface::pointer create(const std::string& classname, const std::string& instname,
                                  const std::function<Interface::pointer()>& make);

        // The scope active on the calling thread, or null for the
        // process-wide tables.
        static InstanceScope* active();

        // Makes a scope the calling thread's active one for its lifetime and
        // restores the one before.
        class CORVANE_EXPORT Activation {
           public:
            explicit Activation(InstanceScope& scope);
            ~Activation();
            Activation(const Activation&) = delete;
            Activation& operator=(const Activation&) = delete;

           private:
            InstanceScope* m_previous;
        };

       private:
        mutable std::mutex m_mutex;
        std::map<std::pair<std::string, std::string>, Interface::pointer> m_objects;
    };

}  // namespace Corvane

#endif

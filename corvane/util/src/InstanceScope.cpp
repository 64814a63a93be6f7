#include "Corvane/Util/InstanceScope.h"

namespace Corvane {

    namespace {
        // Here, in libCorvaneUtil, so the program and every plug-in see one.
        thread_local InstanceScope* t_active = nullptr;
    }  // namespace

    Interface::pointer InstanceScope::find(const std::string& classname, const std::string& instname) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_objects.find({classname, instname});
        return it == m_objects.end() ? nullptr : it->second;
    }

    Interface::pointer InstanceScope::create(const std::string& classname, const std::string& instname,
                                             const std::function<Interface::pointer()>& make)
    {
        if (auto found = find(classname, instname)) {
            return found;
        }
        // Made without the lock held: a constructor may look up other
        // components of this scope. The callers hold the factories' shared
        // instance lock, so no second thread makes the same name meanwhile.
        auto made = make();
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_objects.emplace(std::make_pair(classname, instname), made).first->second;
    }

    InstanceScope* InstanceScope::active() { return t_active; }

    InstanceScope::Activation::Activation(InstanceScope& scope) : m_previous(t_active) { t_active = &scope; }

    InstanceScope::Activation::~Activation() { t_active = m_previous; }

}  // namespace Corvane

#include "Corvane/Util/Singleton.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Corvane::detail {

    namespace {
        struct Instances {
            std::recursive_mutex lock;
            std::map<std::string, void*> by_type;
            std::vector<std::pair<void*, void (*)(void*)>> made;  // in order of making
            ~Instances()
            {
                for (auto it = made.rbegin(); it != made.rend(); ++it) {
                    it->second(it->first);
                }
            }
        };
        Instances& instances()
        {
            static Instances all;
            return all;
        }
    }  // namespace

    void* singleton_instance(const std::type_info& type, void* (*make)(), void (*destroy)(void*))
    {
        auto& all = instances();
        // Recursive: making one instance may ask for another (a registry asks for its logger).
        std::lock_guard<std::recursive_mutex> guard(all.lock);
        // Type names, not type_info addresses, identify a type across libraries.
        auto it = all.by_type.find(type.name());
        if (it != all.by_type.end()) {
            return it->second;
        }
        void* made = make();
        all.by_type[type.name()] = made;
        all.made.emplace_back(made, destroy);
        return made;
    }

}  // namespace Corvane::detail

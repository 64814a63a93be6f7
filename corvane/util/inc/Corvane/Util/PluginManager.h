// Loads plug-in libraries by plain name and finds symbols in them.
#ifndef CORVANE_UTIL_PLUGINMANAGER_H
#define CORVANE_UTIL_PLUGINMANAGER_H

#include "Corvane/Util/Export.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane {

    // One loaded shared library.
    class CORVANE_EXPORT Plugin {
       public:
        Plugin(const std::string& name, const std::string& path, void* handle);
        ~Plugin();
        Plugin(const Plugin&) = delete;
        Plugin& operator=(const Plugin&) = delete;

        const std::string& name() const { return m_name; }
        const std::string& path() const { return m_path; }
        bool contains(const std::string& symbol) const;
        void* rawsym(const std::string& symbol) const;

       private:
        std::string m_name, m_path;
        void* m_handle;
    };

    // The process's plug-ins. A plain name "Foo" means "libFoo.so", searched
    // for in CORVANE_PLUGIN_PATH (colon-separated), then the folder holding
    // the toolkit's own library, then the install library folder. Safe to use
    // from several threads; its lock is held only while the list of loaded
    // plug-ins is read or changed, never across dlopen or dlsym (a library's
    // static initialisers register with the factories while dlopen runs).
    class CORVANE_EXPORT PluginManager {
       public:
        static PluginManager& instance();

        // Load a plug-in (or return the one already loaded). A name holding a
        // path separator is refused (ValueError); a library that cannot be found
        // or loaded raises IOError naming it and every folder searched.
        Plugin* add(const std::string& name);
        // The loaded plug-in of that name, or null.
        Plugin* get(const std::string& name) const;
        // The first loaded plug-in holding the symbol, in load order, or null.
        Plugin* find(const std::string& symbol) const;

        std::vector<std::string> search_path() const;
        std::vector<std::string> plugin_names() const;

       private:
        PluginManager() = default;
        Plugin* loaded(const std::string& name) const;  // m_mutex held
        mutable std::mutex m_mutex;
        // Never shrinks, so a Plugin* handed out stays valid.
        std::vector<std::unique_ptr<Plugin>> m_plugins;
    };

}  // namespace Corvane

#endif

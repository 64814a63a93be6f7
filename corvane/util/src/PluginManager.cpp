/*
 * Finds plug-in libraries by plain name, loads them and looks up symbols in them. Adding a name
 * returns the known entry or tries the search folders in order until one yields a library that
 * loads. Looking up a symbol asks the loaded plug-ins in the order they were added, then the
 * program itself. One mutex guards the plug-in list; it is released while libraries are loaded and
 * symbols are looked up.
 */
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/String.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace Corvane {

    Plugin::Plugin(const std::string& name, const std::string& path, void* handle)
        : m_name(name), m_path(path), m_handle(handle)
    {
    }

    // Libraries stay loaded until the process ends: factories and the
    // objects they made live in them.
    Plugin::~Plugin() = default;

    bool Plugin::contains(const std::string& symbol) const { return rawsym(symbol) != nullptr; }

    // On a library's handle, dlsym also searches the libraries it depends on, so a plug-in can
    // answer for a symbol that it merely links to.
    void* Plugin::rawsym(const std::string& symbol) const { return dlsym(m_handle, symbol.c_str()); }

    PluginManager& PluginManager::instance()
    {
        static PluginManager manager;
        return manager;
    }

    // Order matters, as add takes the first folder whose library loads: the user's folders come
    // first and so override the installed plug-ins.
    std::vector<std::string> PluginManager::search_path() const
    {
        std::vector<std::string> folders;
        if (const char* env = std::getenv("CORVANE_PLUGIN_PATH")) {
            for (const auto& dir : String::split(env, ":")) {
                if (!dir.empty()) {
                    folders.push_back(dir);
                }
            }
        }
        // The folder this library was loaded from: plug-ins are installed beside it.
        Dl_info info;
        // Any address inside this library would do; a static member function is used because its
        // pointer can be cast to void*, unlike that of an ordinary member.
        if (dladdr(reinterpret_cast<void*>(&PluginManager::instance), &info) && info.dli_fname) {
            folders.push_back(std::filesystem::path(info.dli_fname).parent_path().string());
        }
        // No build folder: the build tree's libCorvaneUtil lies beside its
        // plug-ins, and an installed one must not reach into a build tree.
        folders.push_back(CORVANE_INSTALL_LIBDIR);
        return folders;
    }

    Plugin* PluginManager::get(const std::string& name) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return loaded(name);
    }

    // The caller must hold m_mutex. The method exists apart from get so that add can search again
    // under its own lock, where calling get would lock the same mutex twice.
    Plugin* PluginManager::loaded(const std::string& name) const
    {
        for (const auto& plugin : m_plugins) {
            if (plugin->name() == name) {
                return plugin.get();
            }
        }
        return nullptr;
    }

    Plugin* PluginManager::add(const std::string& name)
    {
        if (Plugin* known = get(name)) {
            return known;
        }
        if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"plug-in name \"" + name +
                                            "\" refused: give the plain library name (\"Foo\" for libFoo.so) "
                                            "and put its folder in CORVANE_PLUGIN_PATH"});
        }
        const std::string libname = "lib" + name + ".so";
        std::string searched, load_errors;
        for (const auto& dir : search_path()) {
            const auto path = std::filesystem::path(dir) / libname;
            searched += "\n  " + dir;
            // With an error code, a folder that cannot be examined counts as not holding the file
            // instead of throwing and ending the search.
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) {
                continue;
            }
            // Called without m_mutex, because loading runs the library's static constructors and
            // these may come back to this manager. RTLD_NOW makes an unresolved symbol fail here
            // rather than at a later call; RTLD_GLOBAL offers the symbols to libraries loaded
            // afterwards.
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
            if (!handle) {
                // dlerror must be read before the next dl call replaces its text. The search goes
                // on, since a later folder may hold a copy that loads.
                load_errors += std::string("\n  ") + dlerror();
                continue;
            }
            Log::logger("factory")->debug("loaded plug-in {} from {}", name, path.string());
            std::lock_guard<std::mutex> guard(m_mutex);
            // Another thread may have added it meanwhile: dlopen gave both the
            // same handle, so one entry serves.
            if (Plugin* raced = loaded(name)) {
                return raced;
            }
            // Held by unique_ptr so that a Plugin keeps its address when the vector grows; callers
            // keep these raw pointers.
            m_plugins.push_back(std::make_unique<Plugin>(name, path.string(), handle));
            return m_plugins.back().get();
        }
        BOOST_THROW_EXCEPTION(IOError() << errmsg{"plug-in \"" + name + "\" (" + libname +
                                                  ") not found in:" + searched +
                                                  (load_errors.empty() ? "" : "\nload errors:" + load_errors) +
                                                  "\nset CORVANE_PLUGIN_PATH to the folder that holds it"});
    }

    Plugin* PluginManager::find(const std::string& symbol) const
    {
        // The pointers are copied so that the symbol lookups run unlocked. They stay valid because
        // no method here removes an entry.
        std::vector<Plugin*> in_order;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const auto& plugin : m_plugins) {
                in_order.push_back(plugin.get());
            }
        }
        for (Plugin* plugin : in_order) {
            if (plugin->contains(symbol)) {
                return plugin;
            }
        }
        // Libraries linked into the program itself offer their entry points too.
        static Plugin process("(program)", "", dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL));
        // Asked last, since this handle also sees plug-ins loaded with RTLD_GLOBAL and would
        // otherwise answer in their place. It is not in m_plugins, so get and plugin_names do not
        // report it.
        return process.contains(symbol) ? &process : nullptr;
    }

    std::vector<std::string> PluginManager::plugin_names() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> names;
        for (const auto& plugin : m_plugins) {
            names.push_back(plugin->name());
        }
        return names;
    }

}  // namespace Corvane

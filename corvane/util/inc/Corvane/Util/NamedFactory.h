// Factories that make one instance per instance name, and their per-interface
// registries, reached as Singleton<NamedFactoryRegistry<I>>::Instance().
#ifndef CORVANE_UTIL_NAMEDFACTORY_H
#define CORVANE_UTIL_NAMEDFACTORY_H

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Export.h"
#include "Corvane/Util/InstanceScope.h"
#include "Corvane/Util/Interface.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/Singleton.h"
#include "Corvane/Util/String.h"
#include "Corvane/Util/Type.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace Corvane {

    // Thread safety. Components are looked up and made from several threads,
    // so the registries, the factories and the plug-in manager take locks:
    // - every registry guards its tables with its own lock, held only while a
    //   table is read or changed (never while calling out);
    // - one process-wide recursive lock guards the instance tables of all
    //   factories and is held while an instance is constructed, so a name
    //   gets exactly one instance; it is recursive and shared because a
    //   constructor may look up other components, and one lock cannot be
    //   taken in two orders;
    // - one process-wide lock makes each entry point's factory exactly once.
    // Lookups happen while a job is set up, not per datum: the locks cost nothing.
    namespace detail {
        CORVANE_EXPORT std::recursive_mutex& instances_mutex();
        CORVANE_EXPORT std::mutex& entry_point_mutex();
    }  // namespace detail

    // Untyped face of a factory, as the registries hold it.
    class CORVANE_EXPORT INamedFactory {
       public:
        virtual ~INamedFactory();
        // The existing instance of that name, or null.
        virtual Interface::pointer find(const std::string& instname) = 0;
        // The instance of that name, made with the default constructor if new.
        virtual Interface::pointer create(const std::string& instname) = 0;
        // Instance names made so far, in name order.
        virtual std::vector<std::string> known_instances() const = 0;
        // Throws a null pointer to the class the factory makes, so that a
        // catch clause tells whether the class offers an interface without
        // making an instance (see factory_offers).
        [[noreturn]] virtual void throw_null_instance() const = 0;

        const std::string& classname() const { return m_classname; }
        void set_classname(const std::string& name) { m_classname = name; }

       private:
        std::string m_classname;
    };

    // Whether the class that factory makes derives from I: a T* thrown is
    // caught as I* exactly when I is an unambiguous public base of T.
    template <class I>
    bool factory_offers(const INamedFactory& factory)
    {
        try {
            factory.throw_null_instance();
        }
        catch (I*) {
            return true;
        }
        catch (...) {
        }
        return false;
    }

    // Makes one T per instance name and hands back the same one for the same
    // name: in the calling thread's active InstanceScope when there is one,
    // else in the factory's process-wide table.
    template <class T>
    class CORVANE_EXPORT NamedFactory : public INamedFactory {
       public:
        Interface::pointer find(const std::string& instname) override
        {
            std::lock_guard<std::recursive_mutex> guard(detail::instances_mutex());
            if (const InstanceScope* scope = InstanceScope::active()) {
                return scope->find(classname(), instname);
            }
            auto it = m_objects.find(instname);
            return it == m_objects.end() ? nullptr : it->second;
        }
        Interface::pointer create(const std::string& instname) override
        {
            std::lock_guard<std::recursive_mutex> guard(detail::instances_mutex());
            if (InstanceScope* scope = InstanceScope::active()) {
                return scope->create(classname(), instname, [] { return std::make_shared<T>(); });
            }
            auto found = find(instname);
            if (found) {
                return found;
            }
            auto made = std::make_shared<T>();
            m_objects[instname] = made;
            return made;
        }
        std::vector<std::string> known_instances() const override
        {
            std::lock_guard<std::recursive_mutex> guard(detail::instances_mutex());
            std::vector<std::string> names;
            for (const auto& kv : m_objects) {
                names.push_back(kv.first);
            }
            return names;
        }
        [[noreturn]] void throw_null_instance() const override { throw static_cast<T*>(nullptr); }

       private:
        std::map<std::string, std::shared_ptr<Interface>> m_objects;
    };

    // Class name -> factory for one interface I, plus the type names that
    // loaded libraries have announced.
    template <class I>
    class CORVANE_EXPORT NamedFactoryRegistry {
       public:
        NamedFactoryRegistry() : l(Log::logger("factory")) {}

        // Register (or replace) the factory of a class name. FactoryException
        // when the factory's class does not offer I.
        void set(const std::string& classname, INamedFactory* factory)
        {
            if (!factory_offers<I>(*factory)) {
                BOOST_THROW_EXCEPTION(FactoryException() << errmsg{"factory of \"" + classname +
                                                                   "\" refused: it does "
                                                                   "not make a " +
                                                                   type_name<I>()});
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            // Factories made by make_named_factory are named before they are
            // shared, so this writes nothing another thread could be reading.
            if (factory->classname() != classname) {
                factory->set_classname(classname);
            }
            m_lookup[classname] = factory;
        }
        // Announce a class name without making its factory.
        void hello(const std::string& classname)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_known_types.insert(classname);
        }

        // What resolve found: the factory of the class for I, or null and why.
        struct Resolved {
            INamedFactory* factory = nullptr;
            // A factory exists but its class does not offer I.
            bool other_interface = false;
        };

        // The factory of a class name for I. When none is registered yet, the
        // loaded plug-ins are searched for make_<classname>_factory, which is
        // called; its factory is stored here only when its class offers I, so
        // a lookup through the wrong interface leaves no entry behind. A
        // missing symbol or a null factory is logged at error level.
        Resolved resolve(const std::string& classname)
        {
            Resolved out;
            if ((out.factory = registered(classname))) {
                return out;
            }
            const std::string symbol = "make_" + classname + "_factory";
            Plugin* plugin = PluginManager::instance().find(symbol);
            if (!plugin) {
                l->error("no factory maker symbol for \"{}\"", classname);
                return out;
            }
            using maker_t = void* (*)();
            auto maker = reinterpret_cast<maker_t>(plugin->rawsym(symbol));
            auto* factory = static_cast<INamedFactory*>(maker());
            if (!factory) {
                l->error("no factory for \"{}\"", classname);
                return out;
            }
            // The maker registers its factory for the interfaces it lists; a
            // class that offers I without listing it is registered here.
            if ((out.factory = registered(classname))) {
                return out;
            }
            if (!factory_offers<I>(*factory)) {
                out.other_interface = true;
                return out;
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            auto [it, fresh] = m_lookup.emplace(classname, factory);
            out.factory = it->second;
            return out;
        }

        // The factory of a class name (see resolve), or null.
        INamedFactory* lookup_factory(const std::string& classname) { return resolve(classname).factory; }

        // The instance as an I, or null when there is no factory for I or
        // (create false) no such instance.
        std::shared_ptr<I> instance(const std::string& classname, const std::string& instname, bool create)
        {
            INamedFactory* factory = lookup_factory(classname);
            if (!factory) {
                return nullptr;
            }
            Interface::pointer iptr = create ? factory->create(instname) : factory->find(instname);
            return std::dynamic_pointer_cast<I>(iptr);
        }

        std::size_t size() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_lookup.size();
        }
        // Class names with a registered factory.
        std::vector<std::string> known_classes() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            std::vector<std::string> names;
            for (const auto& kv : m_lookup) {
                names.push_back(kv.first);
            }
            return names;
        }
        // Class names announced by loaded libraries (with or without factory);
        // a copy, as another thread may be loading a library.
        std::set<std::string> known_types() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_known_types;
        }
        INamedFactory* registered(const std::string& classname) const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto it = m_lookup.find(classname);
            return it == m_lookup.end() ? nullptr : it->second;
        }

       private:
        Log::logptr_t l;
        mutable std::mutex m_mutex;
        std::map<std::string, INamedFactory*> m_lookup;
        std::set<std::string> m_known_types;
    };

    // Announce classname in the registry of each interface.
    template <class T, class... Interfaces>
    void namedfactory_hello(const std::string& classname)
    {
        (Singleton<NamedFactoryRegistry<Interfaces>>::Instance().hello(classname), ...);
    }

    namespace detail {
        // Factories live until the process ends; this keeps every one of them
        // (and so the instances they hold) reachable after the registries go.
        CORVANE_EXPORT void keep_factory(INamedFactory* factory);
    }  // namespace detail

    // Make the factory of T and register it under classname for each interface.
    template <class T, class... Interfaces>
    INamedFactory* make_named_factory(const std::string& classname)
    {
        static_assert((std::is_base_of_v<Interfaces, T> && ...),
                      "a component is registered only for interfaces it offers");
        auto* factory = new NamedFactory<T>;
        factory->set_classname(classname);
        detail::keep_factory(factory);
        (Singleton<NamedFactoryRegistry<Interfaces>>::Instance().set(classname, factory), ...);
        return factory;
    }

    // The body of an entry point make_<classname>_factory: one process-wide
    // factory, made and registered for each interface on the first call, also
    // when several threads make that call at once.
    template <class T, class... Interfaces>
    void* factory_entry_point(void*& slot, const std::string& classname)
    {
        std::lock_guard<std::mutex> guard(detail::entry_point_mutex());
        if (!slot) {
            slot = make_named_factory<T, Interfaces...>(classname);
        }
        return slot;
    }

    namespace Factory {

        // The instance of interface I for (classname, instname); made when
        // create is true and it does not exist yet. FactoryException when there
        // is no factory for the class, or (find only) no such instance, or the
        // class does not offer I; a failed lookup makes no instance and
        // registers nothing.
        template <class I>
        std::shared_ptr<I> lookup(const std::string& classname, const std::string& instname = "", bool create = true)
        {
            if (classname.empty()) {
                BOOST_THROW_EXCEPTION(FactoryException() << errmsg{"Empty type:name string"});
            }
            auto& reg = Singleton<NamedFactoryRegistry<I>>::Instance();
            const auto resolved = reg.resolve(classname);
            INamedFactory* factory = resolved.factory;
            if (resolved.other_interface) {
                BOOST_THROW_EXCEPTION(FactoryException()
                                      << errmsg{"component type \"" + classname + "\" is not a " + type_name<I>()});
            }
            if (!factory) {
                BOOST_THROW_EXCEPTION(FactoryException()
                                      << errmsg{"no factory for component type \"" + classname + "\" of interface " +
                                                type_name<I>() + " (is the plug-in that provides it loaded?)"});
            }
            Interface::pointer iptr = create ? factory->create(instname) : factory->find(instname);
            if (!iptr) {
                Log::logger("factory")->error("no instance \"{}\" of \"{}\"", instname, classname);
                BOOST_THROW_EXCEPTION(FactoryException() << errmsg{"no component \"" + classname + ":" + instname +
                                                                   "\" has been created"});
            }
            auto typed = std::dynamic_pointer_cast<I>(iptr);
            if (!typed) {
                BOOST_THROW_EXCEPTION(FactoryException() << errmsg{"component \"" + classname + ":" + instname +
                                                                   "\" is not a " + type_name<I>()});
            }
            return typed;
        }

        // The existing instance; never creates.
        template <class I>
        std::shared_ptr<I> find(const std::string& classname, const std::string& instname = "")
        {
            return lookup<I>(classname, instname, false);
        }

        // lookup / find with a "type:name" string; an empty string raises
        // FactoryException "Empty type:name string".
        template <class I>
        std::shared_ptr<I> lookup_tn(const std::string& tn, bool create = true)
        {
            if (tn.empty()) {
                BOOST_THROW_EXCEPTION(FactoryException() << errmsg{"Empty type:name string"});
            }
            const auto [type, name] = String::parse_pair(tn);
            return lookup<I>(type, name, create);
        }
        template <class I>
        std::shared_ptr<I> find_tn(const std::string& tn)
        {
            return lookup_tn<I>(tn, false);
        }

    }  // namespace Factory

}  // namespace Corvane

// Defines the exported entry point make_<NAME>_factory for class CLASS under the
// listed interfaces, and announces NAME to their registries when the library
// loads. Use once per component, in the source that defines the class, at file
// scope outside any namespace.
#define CORVANE_FACTORY(NAME, CLASS, ...)                                                               \
    extern "C" CORVANE_EXPORT void* make_##NAME##_factory()                                             \
    {                                                                                                   \
        static void* s_factory = nullptr;                                                               \
        return ::Corvane::factory_entry_point<CLASS, __VA_ARGS__>(s_factory, #NAME);                    \
    }                                                                                                   \
    namespace {                                                                                         \
        const int corvane_hello_##NAME = (::Corvane::namedfactory_hello<CLASS, __VA_ARGS__>(#NAME), 0); \
    }

#endif

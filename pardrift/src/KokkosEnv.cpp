/*
 * Ties the start and stop of the Kokkos runtime to a component: constructing an object starts the
 * runtime and finalize() stops it. A static flag shared by all instances makes repeated starts and
 * stops harmless no-ops apart from their console messages. Failures are printed to the error
 * stream and rethrown as RuntimeError, leaving the flag unchanged.
 */
#include "CorvanePardrift/KokkosEnv.h"
#include "CorvanePardrift/detail/KokkosThreads.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/NamedFactory.h"

#include <Kokkos_Core.hpp>

#include <exception>
#include <iostream>
#include <string>

CORVANE_FACTORY(KokkosEnv, Corvane::Pardrift::KokkosEnv, Corvane::ITerminal)

namespace Corvane::Pardrift {

    bool KokkosEnv::kokkos_initialized = false;

    KokkosEnv::KokkosEnv()
    {
        std::cout << "Kokkos::initializing" << std::endl;
        if (!kokkos_initialized) {
            try {
                // Every setting at the library's default: threads and the other
                // run-time choices come from Kokkos's own defaults and environment.
                detail::before_kokkos_initialize();
                // Runs between the two detail hooks. If it throws, the second hook is skipped and
                // the flag stays false, so a later construction tries again.
                Kokkos::initialize(Kokkos::InitArguments());
                detail::after_kokkos_initialize();
            }
            catch (const Exception& err) {
                std::cerr << boost::diagnostic_information(err) << std::endl;
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"Kokkos::initialize() FAILED!"});
            }
            catch (const std::exception& err) {
                // Kokkos reports a back end that cannot start (no GPU, no
                // driver, a bad setting) as a standard exception.
                std::cerr << err.what() << std::endl;
                BOOST_THROW_EXCEPTION(RuntimeError()
                                      << errmsg{std::string("Kokkos::initialize() FAILED! Kokkos with the ") +
                                                Kokkos::DefaultExecutionSpace::name() +
                                                " back end could not start: " + err.what()});
            }
            // Reached only after initialization and both hooks have succeeded.
            kokkos_initialized = true;
        }
        std::cout << "Kokkos::initialized" << std::endl;
    }

    // Destroying an object leaves Kokkos running; only finalize() shuts it down.
    KokkosEnv::~KokkosEnv() = default;

    void KokkosEnv::finalize()
    {
        std::cout << "Kokkos::finalizing" << std::endl;
        if (kokkos_initialized) {
            try {
                // Kokkos requires its views to be released before this call, so arrays held
                // elsewhere must be gone by then.
                Kokkos::finalize();
            }
            catch (const Exception& err) {
                std::cerr << boost::diagnostic_information(err) << std::endl;
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"Kokkos::finalize() FAILED!"});
            }
            catch (const std::exception& err) {
                std::cerr << err.what() << std::endl;
                BOOST_THROW_EXCEPTION(RuntimeError()
                                      << errmsg{std::string("Kokkos::finalize() FAILED! Kokkos with the ") +
                                                Kokkos::DefaultExecutionSpace::name() + " back end: " + err.what()});
            }
            // Cleared only on success: after a throw the flag stays true and another finalize()
            // call would try again.
            kokkos_initialized = false;
        }
        std::cout << "Kokkos::finalized" << std::endl;
    }

}  // namespace Corvane::Pardrift

// The KokkosEnv life cycle. This program does not bring Kokkos up itself:
// the component does, once, and Kokkos may come up only once per process, so
// the whole life cycle is one ordered test, after a start that Kokkos
// refuses before bringing anything up.
#include "CorvanePardrift/KokkosEnv.h"

#include "Corvane/Util/Exceptions.h"

#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

using Corvane::Pardrift::KokkosEnv;

namespace {

    // What f writes to standard output. An exception from f ends the capture
    // and passes on with the output written out, so that the test's report
    // (written to standard output as well) is not swallowed with it.
    template <class F>
    std::string stdout_of(F&& f)
    {
        testing::internal::CaptureStdout();
        try {
            f();
        }
        catch (...) {
            std::cout << testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    // Sets an environment variable for the scope's life, then restores it.
    class ScopedEnv {
       public:
        ScopedEnv(const char* name, const char* value) : m_name(name)
        {
            if (const char* old = std::getenv(name)) {
                m_old = old;
            }
            setenv(name, value, 1);
        }
        ~ScopedEnv()
        {
            if (m_old) {
                setenv(m_name.c_str(), m_old->c_str(), 1);
            }
            else {
                unsetenv(m_name.c_str());
            }
        }

       private:
        std::string m_name;
        std::optional<std::string> m_old;
    };

}  // namespace

// Runs before the life cycle: Kokkos refuses the setting before it brings
// anything up, so it can still come up afterwards.
TEST(KokkosEnvStartFailure, NamesTheBackEndAndKokkosReason)
{
    ASSERT_FALSE(Kokkos::is_initialized());
    const ScopedEnv bad_threads("KOKKOS_NUM_THREADS", "many");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string message;
    try {
        KokkosEnv env;
    }
    catch (const Corvane::RuntimeError& err) {
        message = err.what();
    }
    catch (const std::exception& err) {
        message = std::string("not a RuntimeError: ") + err.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Kokkos::initializing\n");
    EXPECT_NE(message.find("Kokkos::initialize() FAILED!"), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("the ") + Kokkos::DefaultExecutionSpace::name() + " back end"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("KOKKOS_NUM_THREADS"), std::string::npos) << message;
    EXPECT_NE(err.find("KOKKOS_NUM_THREADS"), std::string::npos) << err;
    EXPECT_FALSE(KokkosEnv::kokkos_initialized);
    EXPECT_FALSE(Kokkos::is_initialized());
}

TEST(KokkosEnvLifeCycle, InitialisesOnceAndFinalisesOnce)
{
    ASSERT_FALSE(Kokkos::is_initialized());
    ASSERT_FALSE(KokkosEnv::kokkos_initialized);

    std::unique_ptr<KokkosEnv> first;
    EXPECT_EQ(stdout_of([&] { first = std::make_unique<KokkosEnv>(); }), "Kokkos::initializing\nKokkos::initialized\n");
    EXPECT_TRUE(Kokkos::is_initialized());
    EXPECT_TRUE(KokkosEnv::kokkos_initialized);

    // A second instance prints its lines and leaves Kokkos as it is.
    std::unique_ptr<KokkosEnv> second;
    EXPECT_EQ(stdout_of([&] { second = std::make_unique<KokkosEnv>(); }),
              "Kokkos::initializing\nKokkos::initialized\n");
    EXPECT_TRUE(Kokkos::is_initialized());

    // Destruction without finalize leaves Kokkos running.
    second.reset();
    EXPECT_TRUE(Kokkos::is_initialized());
    EXPECT_TRUE(KokkosEnv::kokkos_initialized);
    {
        Kokkos::View<int*> still_usable("still_usable", 3);
        Kokkos::deep_copy(still_usable, 1);
        EXPECT_EQ(still_usable.extent(0), 3u);
    }

    EXPECT_EQ(stdout_of([&] { first->finalize(); }), "Kokkos::finalizing\nKokkos::finalized\n");
    EXPECT_FALSE(Kokkos::is_initialized());
    EXPECT_FALSE(KokkosEnv::kokkos_initialized);

    // A second finalize only prints its lines.
    EXPECT_EQ(stdout_of([&] { first->finalize(); }), "Kokkos::finalizing\nKokkos::finalized\n");
    EXPECT_FALSE(Kokkos::is_initialized());
}

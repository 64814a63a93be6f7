// The KokkosEnv life cycle. This program does not bring Kokkos up itself:
// the component does, once, and Kokkos may come up only once per process, so
// the whole life cycle is one ordered test.
#include "CorvanePardrift/KokkosEnv.h"

#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>

#include <memory>

using Corvane::Pardrift::KokkosEnv;

TEST(KokkosEnvLifeCycle, InitialisesOnceAndFinalisesOnce)
{
    ASSERT_FALSE(Kokkos::is_initialized());
    ASSERT_FALSE(KokkosEnv::kokkos_initialized);

    testing::internal::CaptureStdout();
    auto first = std::make_unique<KokkosEnv>();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kokkos::initializing\nKokkos::initialized\n");
    EXPECT_TRUE(Kokkos::is_initialized());
    EXPECT_TRUE(KokkosEnv::kokkos_initialized);

    // A second instance prints its lines and leaves Kokkos as it is.
    testing::internal::CaptureStdout();
    auto second = std::make_unique<KokkosEnv>();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kokkos::initializing\nKokkos::initialized\n");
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

    testing::internal::CaptureStdout();
    first->finalize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kokkos::finalizing\nKokkos::finalized\n");
    EXPECT_FALSE(Kokkos::is_initialized());
    EXPECT_FALSE(KokkosEnv::kokkos_initialized);

    // A second finalize only prints its lines.
    testing::internal::CaptureStdout();
    first->finalize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kokkos::finalizing\nKokkos::finalized\n");
    EXPECT_FALSE(Kokkos::is_initialized());
}

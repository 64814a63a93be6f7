// Test program main: Kokkos comes up once for the whole program and goes down
// at the end (later Kokkos versions refuse a second initialisation).
#include "CorvanePardrift/detail/KokkosThreads.h"

#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>

namespace {
    class KokkosEnvironment : public ::testing::Environment {
       public:
        void SetUp() override
        {
            Corvane::Pardrift::detail::before_kokkos_initialize();
            Kokkos::initialize();
            Corvane::Pardrift::detail::after_kokkos_initialize();
        }
        void TearDown() override { Kokkos::finalize(); }
    };
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new KokkosEnvironment);
    return RUN_ALL_TESTS();
}

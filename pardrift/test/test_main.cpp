// Test program main: Kokkos comes up once for the whole program and goes down
// at the end (later Kokkos versions refuse a second initialisation).
#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>

namespace {
    class KokkosEnvironment : public ::testing::Environment {
       public:
        void SetUp() override { Kokkos::initialize(); }
        void TearDown() override { Kokkos::finalize(); }
    };
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new KokkosEnvironment);
    return RUN_ALL_TESTS();
}

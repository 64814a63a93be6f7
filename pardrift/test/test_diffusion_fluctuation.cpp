// The fluctuation's random numbers and draws: the counter-based generator,
// the binomial sampler against the exact distribution, draws keyed by the
// job's random source, the depo set and the plane, and a wire's share of a
// depo's electrons over many events against the binomial variance.
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/DepoTransform.h"
#include "CorvanePardrift/detail/PatchMath.h"
#include "CorvanePardrift/detail/Philox.h"

#include "test_diffusion_fixtures.h"
#include "test_driver_detector.h"

#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Util/NamedFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

using namespace pardrift_diffusion_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Corvane::Pardrift::FluctuationDraws;
namespace pd = Corvane::Pardrift::detail;
using BDT = BinnedDiffusion_transform;

// The published known-answer vectors of Philox4x32-10 (counter, key, result).
TEST(FluctuationDraws, PhiloxGivesItsKnownAnswers)
{
    struct Case {
        pd::Words4 counter;
        std::uint32_t key0, key1;
        pd::Words4 expected;
    };
    const Case cases[] = {
        {{{0, 0, 0, 0}}, 0, 0, {{0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}}},
        {{{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}},
         0xffffffffu,
         0xffffffffu,
         {{0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}}},
        {{{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}},
         0xa4093822u,
         0x299f31d0u,
         {{0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}}},
    };
    for (const auto& c : cases) {
        const pd::Words4 got = pd::philox4x32(c.counter, c.key0, c.key1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got.w[i], c.expected.w[i]) << "word " << i << " of counter " << std::hex << c.counter.w[0];
        }
    }
}

// The normal quantile against the one found by bisection on the C
// library's erfc, on both sides of the switch between its central and tail
// approximations and far out in the tails.
TEST(FluctuationDraws, NormalQuantileInvertsTheNormalDistribution)
{
    const double us[] = {1e-300, 1e-16, 1e-9, 0.001, 0.02,    0.02425, 0.0243, 0.1,
                         0.3,    0.5,   0.64, 0.9,   0.97575, 0.98,    0.999,  1 - 1e-12};
    for (double u : us) {
        // Each side's own tail, so that u near 1 loses nothing to 1 - u.
        double lo = -40, hi = 40;
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (lo + hi);
            const bool below =
                u < 0.5 ? 0.5 * std::erfc(-mid / std::sqrt(2.0)) < u : 0.5 * std::erfc(mid / std::sqrt(2.0)) > 1 - u;
            (below ? lo : hi) = mid;
        }
        const double exact = 0.5 * (lo + hi);
        EXPECT_NEAR(pd::normal_quantile(u), exact, 2e-9 * std::max(1.0, std::fabs(exact))) << "u " << u;
    }
}

namespace {

    // Deviates of one draw from a counter, as the keyed kernels make them.
    struct CounterDeviates {
        std::uint32_t index;
        double uniform() const
        {
            const auto r = pd::philox4x32(pd::Words4{{index, 1, 2, 3}}, 0x1234u, 0x5678u);
            return pd::open_unit53(r.w[0], r.w[1]);
        }
        double normal() const
        {
            const auto r = pd::philox4x32(pd::Words4{{index, 1, 2, 3}}, 0x1234u, 0x5678u);
            return pd::normal_from_words(r.w[0], r.w[1]);
        }
    };

    // The binomial distribution function of m trials of probability p,
    // from its terms by lgamma.
    std::vector<double> binomial_cdf(int m, double p)
    {
        std::vector<double> cdf(m + 1);
        double sum = 0;
        for (int k = 0; k <= m; ++k) {
            sum += std::exp(std::lgamma(m + 1.0) - std::lgamma(k + 1.0) - std::lgamma(m - k + 1.0) + k * std::log(p) +
                            (m - k) * std::log1p(-p));
            cdf[k] = sum;
        }
        return cdf;
    }

}  // namespace

// The sampler's draws against the exact binomial on both sides of the switch
// from inversion to the corrected normal approximation, probabilities above
// one half (drawn as the complement) included: mean and variance within five
// standard errors, the distribution function within a Kolmogorov distance
// that 400000 exact draws would pass. An uncorrected approximation is 1.7 %
// wide in variance at the switch, and skewed ones 0.02 off in distribution.
TEST(FluctuationDraws, BinomialDrawsHaveTheBinomialDistribution)
{
    struct Case {
        int m;
        double q;
    };
    const Case cases[] = {{1, 0.3},     {7, 0.5},       {19, 0.5},      {21, 0.5},  {100, 0.099},
                          {100, 0.101}, {1000, 0.0101}, {1000, 0.9899}, {40, 0.25}, {5000, 0.37}};
    const int ndraws = 400000;
    for (const auto& c : cases) {
        SCOPED_TRACE("m " + std::to_string(c.m) + " q " + std::to_string(c.q));
        std::vector<double> counts(c.m + 1, 0.0);
        double sum = 0, sum2 = 0;
        for (int i = 0; i < ndraws; ++i) {
            const double k = pd::binomial_draw(double(c.m), c.q, CounterDeviates{std::uint32_t(i)});
            ASSERT_EQ(k, std::floor(k));
            ASSERT_GE(k, 0);
            ASSERT_LE(k, c.m);
            counts[int(k)] += 1;
            sum += k;
            sum2 += k * k;
        }
        const double mean = sum / ndraws, var = sum2 / ndraws - mean * mean;
        const double mean_expected = c.m * c.q, var_expected = c.m * c.q * (1 - c.q);
        EXPECT_NEAR(mean, mean_expected, 5 * std::sqrt(var_expected / ndraws));
        EXPECT_NEAR(var, var_expected, 5 * std::sqrt(2.0 / ndraws) * var_expected + 1e-9);
        const auto cdf = binomial_cdf(c.m, c.q);
        double seen = 0, distance = 0;
        for (int k = 0; k <= c.m; ++k) {
            seen += counts[k] / ndraws;
            distance = std::max(distance, std::fabs(seen - cdf[k]));
        }
        // 1.63 / sqrt(n) is the 1 % point of the Kolmogorov distance.
        EXPECT_LT(distance, 1.63 / std::sqrt(double(ndraws)) + 0.0005);
    }
}

namespace {

    // The batch of every diffusion of bdt, sampled.
    BDT::Batch sampled_batch(BDT& bdt)
    {
        QuietStdout quiet;
        const auto batch = bdt.prepare_batch(false);
        bdt.set_sampling_bat(batch.npatches, batch.nt_d, batch.np_d, batch.patch_idx, batch.pvecs_d, batch.tvecs_d,
                             batch.patch_d, batch.normals, batch.gdata, batch.pvec_idx, batch.tvec_idx);
        return batch;
    }

    template <class View>
    std::vector<typename View::non_const_value_type> host_vector(const View& view)
    {
        auto h = Kokkos::create_mirror_view(view);
        Kokkos::deep_copy(h, view);
        return std::vector<typename View::non_const_value_type>(h.data(), h.data() + h.extent(0));
    }

    // Every patch of one batch of a few distinct depos, fluctuated with the
    // given draws.
    std::vector<float> fluctuated_patches(const FluctuationDraws& draws)
    {
        const Pimpos pimpos = make_pimpos();
        const Binning tbins = make_tbins(200);
        BDT bdt(pimpos, tbins, 3.0, std::make_shared<ExpectedRandom>(), BDT::linear);
        bdt.set_fluctuation_draws(draws);
        bdt.add(make_depo(20000, 20.2, -5000), 700, 1.3);
        bdt.add(make_depo(30000, 12.0, -800), 400, 0.8);
        bdt.add(make_depo(60000, 31.0, -30), 900, 2.0);
        return host_vector(sampled_batch(bdt).patch_d);
    }

    FluctuationDraws keyed(std::uint64_t key, std::uint32_t set, std::uint32_t plane)
    {
        FluctuationDraws d;
        d.source = FluctuationDraws::keyed;
        d.key = key;
        d.set = set;
        d.plane = plane;
        d.has_key = true;
        return d;
    }

}  // namespace

// Keyed draws are a function of the key, the set and the plane: equal ones
// give equal patches, a change in any one of them other patches. The pool
// gives the same patches whatever the key, set and plane.
TEST(FluctuationDraws, KeyedPatchesFollowKeySetAndPlane)
{
    const auto reference = fluctuated_patches(keyed(0x123456789abcULL, 17, FluctuationDraws::plane_word(1, 2)));
    EXPECT_EQ(fluctuated_patches(keyed(0x123456789abcULL, 17, FluctuationDraws::plane_word(1, 2))), reference);
    struct Case {
        const char* what;
        FluctuationDraws draws;
    };
    const Case others[] = {
        {"other key", keyed(0x123456789abdULL, 17, FluctuationDraws::plane_word(1, 2))},
        {"key's high word", keyed(0x123456789abcULL | (1ULL << 40), 17, FluctuationDraws::plane_word(1, 2))},
        {"other set", keyed(0x123456789abcULL, 18, FluctuationDraws::plane_word(1, 2))},
        {"other plane", keyed(0x123456789abcULL, 17, FluctuationDraws::plane_word(1, 1))},
        {"other face", keyed(0x123456789abcULL, 17, FluctuationDraws::plane_word(0, 2))},
    };
    for (const auto& c : others) {
        EXPECT_NE(fluctuated_patches(c.draws), reference) << c.what;
    }
    FluctuationDraws pool;
    pool.source = FluctuationDraws::pool;
    FluctuationDraws pool_elsewhere = pool;
    pool_elsewhere.set = 5;
    pool_elsewhere.plane = 3;
    EXPECT_EQ(fluctuated_patches(pool), fluctuated_patches(pool_elsewhere));
}

// A wire's electrons of one depo over many events have the binomial mean
// and variance N p and N p (1 - p), with p the Gaussian's mass over the
// wire's pitch span within the patch, taken from erf here. An event is one
// copy of the depo: 40 copies a depo set (a batch), in 100 sets.
TEST(FluctuationDraws, WireChargeOverEventsHasTheBinomialVariance)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins(200);
    const Binning& ibins = pimpos.impact_binning();
    const double center = 21.3, sigma = 2.2, charge = 3000;
    const int nsets = 100, ncopies = 40, nevents = nsets * ncopies;
    std::map<int, double> sum, sum2;
    std::map<int, std::pair<double, double>> spans;  // wire: lowest and highest edge of its patch bins
    double patch_lo = 0, patch_hi = 0;
    std::vector<float> first_event;
    for (int set = 0; set < nsets; ++set) {
        BDT bdt(pimpos, tbins, 3.0, std::make_shared<ExpectedRandom>(), BDT::linear);
        bdt.set_fluctuation_draws(keyed(0xfeedULL, std::uint32_t(set), 0));
        for (int copy = 0; copy < ncopies; ++copy) {
            bdt.add(make_depo(30000, center, -charge), 800, sigma);
        }
        const auto batch = sampled_batch(bdt);
        const auto patch = host_vector(batch.patch_d);
        const auto offsets = host_vector(batch.offsets_d);
        const int npitch = int(host_vector(batch.np_d)[0]), patch_size = int(batch.total / ncopies),
                  ntime = patch_size / npitch, first_bin = int(offsets[ncopies]);
        for (int copy = 0; copy < ncopies; ++copy) {
            std::map<int, double> wires;
            for (int a = 0; a < npitch; ++a) {
                const double lo = ibins.min() + (first_bin + a) * ibins.binsize();
                const int wire = int(std::floor((lo + 0.5 * ibins.binsize() + 2.5) / 5.0));
                if (set == 0) {
                    auto& span = spans.emplace(wire, std::make_pair(lo, lo + ibins.binsize())).first->second;
                    span.first = std::min(span.first, lo);
                    span.second = std::max(span.second, lo + ibins.binsize());
                }
                for (int b = 0; b < ntime; ++b) {
                    wires[wire] += patch[copy * patch_size + a + b * npitch];
                }
            }
            for (const auto& [wire, q] : wires) {
                sum[wire] += q;
                sum2[wire] += q * q;
            }
        }
        if (set == 0) {
            patch_lo = ibins.min() + first_bin * ibins.binsize();
            patch_hi = patch_lo + npitch * ibins.binsize();
        }
    }
    const auto mass = [&](double lo, double hi) {
        return 0.5 * (std::erf((hi - center) / (std::sqrt(2.0) * sigma)) -
                      std::erf((lo - center) / (std::sqrt(2.0) * sigma)));
    };
    const double patch_mass = mass(patch_lo, patch_hi);
    ASSERT_GE(spans.size(), 3u);
    for (const auto& [wire, span] : spans) {
        const double p = mass(span.first, span.second) / patch_mass;
        const double mean = sum[wire] / nevents, var = sum2[wire] / nevents - mean * mean;
        const double mean_expected = charge * p, var_expected = charge * p * (1 - p);
        EXPECT_NEAR(mean, mean_expected, 5 * std::sqrt(var_expected / nevents)) << "wire " << wire;
        EXPECT_NEAR(var, var_expected, 5 * std::sqrt(2.0 / nevents) * var_expected) << "wire " << wire << " p " << p;
    }
}

namespace {

    // A random source with seeds that restarts for each input, as the job's
    // source does: its draws depend on the seed and the input's identifier.
    class SeededRandom : public IRandom {
       public:
        explicit SeededRandom(std::uint64_t seed = 1) : m_seed(seed), m_engine(seed) {}
        void set_seed(std::uint64_t seed)
        {
            m_seed = seed;
            m_engine.seed(seed);
        }
        bool begin_input(int ident) override
        {
            m_engine.seed(m_seed * 1000003u + std::uint64_t(std::uint32_t(ident)));
            return true;
        }
        int range(int first, int last) override { return std::uniform_int_distribution<int>(first, last)(m_engine); }
        int binomial(int, double) override { return 0; }
        int poisson(double) override { return 0; }
        double normal(double mean, double) override { return mean; }
        double uniform(double begin, double) override { return begin; }
        double exponential(double mean) override { return mean; }

       private:
        std::uint64_t m_seed;
        std::mt19937_64 m_engine;
    };

    class FluctuationAnode : public IAnodePlane {
       public:
        FluctuationAnode() : m_anode(pardrift_test::make_two_face_anode(40)) {}
        int ident() const override { return m_anode->ident(); }
        IAnodeFace::vector faces() const override { return m_anode->faces(); }

       private:
        IAnodePlane::pointer m_anode;
    };

    std::shared_ptr<SeededRandom> g_random;

    std::shared_ptr<Corvane::Pardrift::DepoTransform> fluctuating_transform(const std::string& fluctuation)
    {
        static const bool done = [] {
            make_named_factory<FluctuationAnode, IAnodePlane>("FluctuationAnode");
            make_named_factory<pardrift_test::ImpulsePlaneResponse, IPlaneImpactResponse>("FluctuationResponse");
            make_named_factory<SeededRandom, IRandom>("FluctuationRandom");
            Factory::lookup<IAnodePlane>("FluctuationAnode", "apa");
            for (const char* name : {"u", "v", "w"}) {
                Factory::lookup<IPlaneImpactResponse>("FluctuationResponse", name);
            }
            g_random = std::dynamic_pointer_cast<SeededRandom>(Factory::lookup<IRandom>("FluctuationRandom", "seeded"));
            return true;
        }();
        (void)done;
        Configuration cfg;
        cfg["anode"] = "FluctuationAnode:apa";
        for (const char* name : {"u", "v", "w"}) {
            cfg["pirs"].append(std::string("FluctuationResponse:") + name);
        }
        cfg["readout_time"] = 1 * units::ms;
        cfg["fluctuate"] = true;
        cfg["rng"] = "FluctuationRandom:seeded";
        cfg["fluctuation"] = fluctuation;
        auto dt = std::make_shared<Corvane::Pardrift::DepoTransform>();
        dt->configure(cfg);
        return dt;
    }

    // The frame of a set with identifier ident and seed `seed`, the source
    // restarted for the set as the runner does, as (channel, tick) -> sample
    // per face and plane.
    std::map<std::pair<int, int>, float> frame_of(Corvane::Pardrift::DepoTransform& dt, std::uint64_t seed, int ident)
    {
        // One depo on both faces (x = 0 lies in both boxes), wide enough to
        // reach several wires and ticks on every plane.
        const IDepo::vector depos{std::make_shared<SimpleDepo>(300 * units::us, Point(0, 20.2 * 5.0, 0), -4000.0,
                                                               nullptr, 1.0 * units::mm, 3.0 * units::mm)};
        g_random->set_seed(seed);
        g_random->begin_input(ident);
        IFrame::pointer frame;
        QuietStdout quiet;
        EXPECT_TRUE(dt(std::make_shared<SimpleDepoSet>(ident, depos), frame));
        std::map<std::pair<int, int>, float> cells;
        for (const auto& trace : *frame->traces()) {
            for (std::size_t i = 0; i < trace->charge().size(); ++i) {
                cells[{trace->channel(), trace->tbin() + int(i)}] = trace->charge()[i];
            }
        }
        return cells;
    }

    // The samples of one face and plane (channels 1000 (face + 1) + 100 plane + wire).
    std::vector<float> plane_samples(const std::map<std::pair<int, int>, float>& cells, int face, int plane)
    {
        std::vector<float> out;
        for (const auto& [cell, v] : cells) {
            if (cell.first / 100 == 10 * (face + 1) + plane) {
                out.push_back(v);
            }
        }
        return out;
    }

}  // namespace

// Through the component: equal seeds and sets give equal frames, another
// seed or another set another frame, and the planes of one frame (two faces
// seeing one depo alike) draw apart. The pool gives one frame whatever the
// seed and set.
TEST(FluctuationDraws, FramesFollowTheSeedsAndTheSet)
{
    auto dt = fluctuating_transform("keyed");
    const auto reference = frame_of(*dt, 11, 4);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(frame_of(*dt, 11, 4), reference);
    EXPECT_NE(frame_of(*dt, 12, 4), reference);
    EXPECT_NE(frame_of(*dt, 11, 5), reference);
    EXPECT_NE(plane_samples(reference, 0, 2), plane_samples(reference, 1, 2));
    EXPECT_NE(plane_samples(reference, 0, 0), plane_samples(reference, 0, 1));

    auto pooled = fluctuating_transform("pool");
    const auto pool_reference = frame_of(*pooled, 11, 4);
    EXPECT_EQ(frame_of(*pooled, 12, 5), pool_reference);
    EXPECT_NE(pool_reference, reference);
}

TEST(FluctuationDraws, UnknownSourceIsRefusedWhenConfigured)
{
    try {
        fluctuating_transform("seeded");
        FAIL() << "accepted";
    }
    catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("\"fluctuation\" is \"seeded\""), std::string::npos) << e.what();
    }
}

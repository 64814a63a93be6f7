/*
 * Draws numbers from several distributions out of one shared engine. The configured seeds are kept
 * as words, and the start of an input or a branch reseeds the engine from those words plus the
 * identifiers. What is drawn afterwards depends on the seeds, the identifiers and the draws made
 * since, not on the inputs handled before.
 */
#include "Corvane/Std/Random.h"

#include "Corvane/Util/NamedFactory.h"

#include <cstdint>

CORVANE_FACTORY(Random, Corvane::Std::Random, Corvane::IRandom, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        // Put between the seeds and an input's identifier, so the words of
        // seeds [a, b] for input c never equal those of seeds [a, b, c].
        constexpr std::uint32_t k_input_marker = 0x1d5e7u;
        // And between the input's identifier and a branch's number.
        constexpr std::uint32_t k_branch_marker = 0xb4a2cu;
    }  // namespace

    Random::Random() : m_seeds{0, 1, 2, 3, 4} { seed(m_seeds); }
    Random::~Random() = default;

    const ConfigKeys& Random::keys()
    {
        Configuration seeds(Json::arrayValue);
        for (int s : {0, 1, 2, 3, 4}) {
            seeds.append(s);
        }
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("Random", {
            {"seeds", seeds, "", "integers that seed the generator; the same seeds give the same numbers",
             "list of integers"},
        });
        // clang-format on
        return table;
    }

    Configuration Random::default_configuration() const { return keys().defaults(); }

    void Random::configure(const Configuration& cfg)
    {
        const auto seeds = get<std::vector<int>>(cfg, "seeds", {0, 1, 2, 3, 4});
        if (seeds.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"Random: \"seeds\" is empty (give at least one integer)"});
        }
        // The conversion to 32-bit words wraps modulo 2^32, so a negative seed is usable: -1
        // becomes 4294967295.
        m_seeds.assign(seeds.begin(), seeds.end());
        seed(m_seeds);
    }

    bool Random::begin_input(int ident)
    {
        std::vector<std::uint32_t> words = m_seeds;
        words.push_back(k_input_marker);
        words.push_back(std::uint32_t(ident));
        seed(words);
        return true;
    }

    // Replaces the engine's state and does not save it: draws after this call no longer continue
    // the sequence begin_input started for the same identifier.
    bool Random::begin_branch(int ident, int branch)
    {
        std::vector<std::uint32_t> words = m_seeds;
        words.push_back(k_input_marker);
        words.push_back(std::uint32_t(ident));
        words.push_back(k_branch_marker);
        words.push_back(std::uint32_t(branch));
        seed(words);
        return true;
    }

    void Random::seed(const std::vector<std::uint32_t>& words)
    {
        std::seed_seq seq(words.begin(), words.end());
        m_engine.seed(seq);
    }

    // The limits are answered here because the standard distribution requires a probability within
    // [0, 1] and a count of at least 0. These shortcuts leave the engine untouched.
    int Random::binomial(int max, double prob)
    {
        if (max <= 0 || prob <= 0.0) {
            return 0;
        }
        if (prob >= 1.0) {
            return max;
        }
        return std::binomial_distribution<int>(max, prob)(m_engine);
    }

    int Random::poisson(double mean) { return mean > 0.0 ? std::poisson_distribution<int>(mean)(m_engine) : 0; }

    double Random::normal(double mean, double sigma)
    {
        // The distribution object lives for one call, so no value it may hold back survives a
        // reseeding.
        return sigma > 0.0 ? std::normal_distribution<double>(mean, sigma)(m_engine) : mean;
    }

    double Random::uniform(double begin, double end)
    {
        return end > begin ? std::uniform_real_distribution<double>(begin, end)(m_engine) : begin;
    }

    double Random::exponential(double mean)
    {
        // The standard distribution takes the rate, the inverse of the mean.
        return mean > 0.0 ? std::exponential_distribution<double>(1.0 / mean)(m_engine) : 0.0;
    }

    int Random::range(int first, int last)
    {
        // Both ends can be drawn, unlike uniform, whose end is excluded.
        return last > first ? std::uniform_int_distribution<int>(first, last)(m_engine) : first;
    }

}  // namespace Corvane::Std

#include "Corvane/Std/Random.h"

#include "Corvane/Util/NamedFactory.h"

#include <cstdint>

CORVANE_FACTORY(Random, Corvane::Std::Random, Corvane::IRandom, Corvane::IConfigurable)

namespace Corvane::Std {

    Random::Random() { seed({0, 1, 2, 3, 4}); }
    Random::~Random() = default;

    const ConfigKeys& Random::keys()
    {
        Configuration seeds(Json::arrayValue);
        for (int s : {0, 1, 2, 3, 4}) {
            seeds.append(s);
        }
        static const ConfigKeys table("Random", {
            {"seeds", seeds, "", "integers that seed the generator; the same seeds give the same numbers",
             "list of integers"},
        });
        return table;
    }

    Configuration Random::default_configuration() const { return keys().defaults(); }

    void Random::configure(const Configuration& cfg)
    {
        const auto seeds = get<std::vector<int>>(cfg, "seeds", {0, 1, 2, 3, 4});
        if (seeds.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"Random: \"seeds\" is empty (give at least one integer)"});
        }
        seed(seeds);
    }

    void Random::seed(const std::vector<int>& seeds)
    {
        std::vector<std::uint32_t> words(seeds.begin(), seeds.end());
        std::seed_seq seq(words.begin(), words.end());
        m_engine.seed(seq);
    }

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

    int Random::poisson(double mean)
    {
        return mean > 0.0 ? std::poisson_distribution<int>(mean)(m_engine) : 0;
    }

    double Random::normal(double mean, double sigma)
    {
        return sigma > 0.0 ? std::normal_distribution<double>(mean, sigma)(m_engine) : mean;
    }

    double Random::uniform(double begin, double end)
    {
        return end > begin ? std::uniform_real_distribution<double>(begin, end)(m_engine) : begin;
    }

    double Random::exponential(double mean)
    {
        return mean > 0.0 ? std::exponential_distribution<double>(1.0 / mean)(m_engine) : 0.0;
    }

    int Random::range(int first, int last)
    {
        return last > first ? std::uniform_int_distribution<int>(first, last)(m_engine) : first;
    }

}  // namespace Corvane::Std

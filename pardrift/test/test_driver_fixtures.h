// Small test-only components that a configured PardriftDepoTransform looks up:
// an anode of one face with one plane, a plane impact response and a random
// source, each registered under its own class name.
#ifndef PARDRIFT_TEST_DRIVER_FIXTURES_H
#define PARDRIFT_TEST_DRIVER_FIXTURES_H

#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Units.h"

#include <string>

namespace pardrift_test {

    using namespace Corvane;

    // One face, one plane of nwires wires at 5 mm pitch, channels 100, 101, ...
    inline IAnodePlane::pointer make_test_anode(int nwires)
    {
        const double pitch = 5 * units::mm;
        const WirePlaneId wpid(WirePlaneLayer::u, 0, 0);
        const Pimpos pimpos(nwires, 0.0, (nwires - 1) * pitch);
        IWire::vector wires;
        for (int w = 0; w < nwires; ++w) {
            const double y = w * pitch;
            wires.push_back(
                std::make_shared<SimpleWire>(wpid, w, w, 100 + w, Ray(Point(0, y, -100), Point(0, y, 100))));
        }
        auto plane = std::make_shared<SimpleWirePlane>(0, wpid, wires, pimpos);
        const BoundingBox sensitive(Ray(Point(0, -pitch, -100), Point(1000, nwires * pitch, 100)));
        auto face = std::make_shared<SimpleAnodeFace>(0, sensitive, IWirePlane::vector{plane});
        return std::make_shared<SimpleAnodePlane>(0, IAnodeFace::vector{face});
    }

    // An IAnodePlane component backed by a SimpleAnodePlane of 10 wires.
    class TestAnode : public IAnodePlane {
       public:
        TestAnode() : m_anode(make_test_anode(10)) {}
        int ident() const override { return m_anode->ident(); }
        IAnodeFace::vector faces() const override { return m_anode->faces(); }

       private:
        IAnodePlane::pointer m_anode;
    };

    // A flat (unit impulse) response at one impact position.
    class TestImpactResponse : public IImpactResponse {
       public:
        TestImpactResponse(int impact, int nbins) : m_impact(impact), m_spectrum(nbins, {1.0f, 0.0f}) {}
        int impact() const override { return m_impact; }
        const Waveform::compseq_t& spectrum() const override { return m_spectrum; }
        int waveform_length() const override { return 1; }

       private:
        int m_impact;
        Waveform::compseq_t m_spectrum;
    };

    // An IPlaneImpactResponse component: one wire wide, unit impulse everywhere.
    class TestPlaneImpactResponse : public IPlaneImpactResponse {
       public:
        TestPlaneImpactResponse() : m_response(std::make_shared<TestImpactResponse>(0, 100)) {}
        IImpactResponse::pointer closest(double /*relpitch*/) const override { return m_response; }
        double pitch() const override { return 5 * units::mm; }
        double impact() const override { return 0.5 * units::mm; }
        int nwires() const override { return 1; }
        int nbins() const override { return 100; }
        double tick() const override { return m_tick; }
        // For tests of a transform configured with another tick.
        void set_tick(double tick) { m_tick = tick; }

       private:
        IImpactResponse::pointer m_response;
        double m_tick = 0.5 * units::us;
    };

    // A deterministic IRandom component: every draw returns its mean.
    class TestRandom : public IRandom {
       public:
        int binomial(int max, double prob) override { return int(max * prob); }
        int poisson(double mean) override { return int(mean); }
        double normal(double mean, double /*sigma*/) override { return mean; }
        double uniform(double begin, double end) override { return 0.5 * (begin + end); }
        double exponential(double mean) override { return mean; }
        int range(int first, int /*last*/) override { return first; }
    };

    // Registers the test component classes once and creates the instances
    // "TestAnode:apa0", "TestPlaneImpactResponse:u|v|w" and "TestRandom:rng".
    inline void register_test_components()
    {
        static const bool done = [] {
            make_named_factory<TestAnode, IAnodePlane>("TestAnode");
            make_named_factory<TestPlaneImpactResponse, IPlaneImpactResponse>("TestPlaneImpactResponse");
            make_named_factory<TestRandom, IRandom>("TestRandom");
            Factory::lookup<IAnodePlane>("TestAnode", "apa0");
            for (const char* name : {"u", "v", "w"}) {
                Factory::lookup<IPlaneImpactResponse>("TestPlaneImpactResponse", name);
            }
            Factory::lookup<IRandom>("TestRandom", "rng");
            return true;
        }();
        (void)done;
    }

    // A configuration that PardriftDepoTransform accepts.
    inline Configuration valid_depo_transform_config()
    {
        Configuration cfg;
        cfg["anode"] = "TestAnode:apa0";
        cfg["pirs"].append("TestPlaneImpactResponse:u");
        cfg["pirs"].append("TestPlaneImpactResponse:v");
        cfg["pirs"].append("TestPlaneImpactResponse:w");
        return cfg;
    }

}  // namespace pardrift_test

#endif

// The example job of the README end to end, and "corvane response" on it:
// the plane responses saved for plotting and the frames the job makes, both
// read back with NumPy.
#include "Corvane/Formats/Png.h"

#include "test_app_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvane;
using namespace Corvane::App::test;
using ::testing::HasSubstr;

namespace {
    std::string source_dir()
    {
        const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
        return src ? src : "";
    }

    std::string small_job() { return source_dir() + "/examples/small.json"; }

    // --set options that keep every file of the small example job (field
    // response cache, frames, pictures) inside folder dir.
    std::string small_job_outputs(const ScratchDir& dir)
    {
        std::filesystem::create_directories(dir / "cache");
        std::string sets;
        for (const char* plane : {"u", "v", "w"}) {
            sets += " --set PlaneImpactResponse:" + std::string(plane) + ".cache_dir='" + (dir / "cache") + "'";
        }
        return sets + " --set FrameFileSink:frames.filename='" + (dir / "frames.npz") + "'" +
               " --set FramePictureSink:picture.filename='" + (dir / "small.png") + "'";
    }

    Outcome python(const ScratchDir& dir, const std::string& script)
    {
        write_text(dir / "check.py", script);
        return run_in(dir.str(), std::string(CORVANE_APP_PYTHON3) + " check.py");
    }
}  // namespace

// The archive holds, per plane of the job, tables of the shapes the README
// gives, positions mirrored about the wire with mirror-image rows, time
// responses that are the inverse transforms of the spectra, and the physics
// sign: the collection wire's central response integrates positive, the
// induction wires' are bipolar. The picture has one panel a plane.
TEST(CorvaneResponse, SavesEveryPlaneResponseOfTheExampleJob)
{
    ASSERT_FALSE(source_dir().empty()) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    const Outcome o = corvane(dir.str(), "response '" + small_job() + "' --out responses.npz --png responses.png" +
                                             small_job_outputs(dir) + " --stdout null");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("saved 3 plane responses (PlaneImpactResponse:u, PlaneImpactResponse:v, "
                                 "PlaneImpactResponse:w)"));
    // No depo set was processed: the job's sinks wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(dir / "frames.npz"));
    EXPECT_FALSE(std::filesystem::exists(dir / "small_0.png"));

    const Outcome py = python(dir, R"(
import numpy as np
f = np.load('responses.npz')
planes = {'u': (4.67, 'induction'), 'v': (4.67, 'induction'), 'w': (4.79, 'collection')}
assert sorted(f.keys()) == sorted(f'PlaneImpactResponse_{p}_{k}' for p in planes for k in
    ('positions', 'time_responses', 'spectra_real', 'spectra_imag', 'pitch', 'impact_spacing', 'tick', 'nwires')), list(f.keys())
for p, (pitch, kind) in planes.items():
    g = lambda k: f[f'PlaneImpactResponse_{p}_{k}']
    pos, tr, re, im = g('positions'), g('time_responses'), g('spectra_real'), g('spectra_imag')
    assert pos.dtype == np.float64 and tr.dtype == re.dtype == im.dtype == np.float32, p
    assert abs(g('pitch')[0] - pitch) < 1e-9 and g('tick')[0] == 500.0 and g('nwires')[0] == 21, p
    step = g('impact_spacing')[0]
    assert abs(step * 10 - pitch) < 1e-9, (p, step)
    n = len(pos)
    assert tr.shape[0] == re.shape[0] == im.shape[0] == n and re.shape == im.shape and re.shape[1] >= tr.shape[1] > 50, p
    # Uniform positions from -(10.5 pitches) to +(10.5 pitches), the wire in the middle.
    assert np.allclose(np.diff(pos), step) and abs(pos[n // 2]) < 1e-12 and abs(pos[-1] - 10.5 * pitch) < 1e-9, (p, pos[-1])
    assert np.array_equal(tr, tr[::-1]), p  # mirror positions, mirror rows
    back = np.fft.ifft(re + 1j * im, axis=1).real[:, :tr.shape[1]]
    assert np.abs(back - tr).max() <= 1e-5 * np.abs(tr).max(), p
    central = tr[n // 2].astype(np.float64)
    total, size, peak = central.sum(), np.abs(central).sum(), np.abs(central).max()
    if kind == 'collection':
        assert total > 0.95 * size, (p, total, size)
    else:
        assert abs(total) < 0.1 * size and central.max() > 0.3 * peak and -central.min() > 0.3 * peak, (p, total, size)
print('ok')
)");
    ASSERT_EQ(py.code, 0) << "python3 with numpy (Debian's python3-numpy) is needed: " << py.err;
    EXPECT_EQ(py.out, "ok\n");

    const Formats::RgbImage image = Formats::read_png(dir / "responses.png");
    EXPECT_EQ(image.height() % 3, 0);
    EXPECT_GT(image.width(), 600);
    const int block = image.height() / 3;
    for (int p = 0; p < 3; ++p) {
        EXPECT_GT(coloured_pixels(image, p * block, (p + 1) * block), 100) << "panel " << p;
    }
}

// Mistakes give a clear message and a non-zero exit, and leave no archive.
TEST(CorvaneResponse, BadUseGivesClearErrorAndNoFile)
{
    ScratchDir dir;
    write_text(dir / "no_pir.json", framer_job("depos.json"));
    std::filesystem::create_directory(dir / "out");
    std::filesystem::copy(data_file("two_sets.json"), dir / "depos.json");
    struct Case {
        std::string args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"response no_pir.json", 2, "response needs --out FILE.npz"},
        {"response --out r.npz", 2, "response needs a job file"},
        {"response no_pir.json --out r.txt", 2, "must end in .npz"},
        {"response no_pir.json --out r.npz --bogus", 2, "unknown option \"--bogus\" of response"},
        {"response no_pir.json other.json --out r.npz", 2, "response takes one job file"},
        {"response no_pir.json --out nowhere/r.npz", 1, "output folder \"nowhere\" does not exist"},
        {"response no_pir.json --out r.npz --png nowhere/r.png", 1, "output folder \"nowhere\" does not exist"},
        {"response absent.json --out r.npz", 1, "absent.json"},
        {"response no_pir.json --out r.npz --set NoSuch.key=1", 2, "no single component \"NoSuch\""},
        {"response no_pir.json --out r.npz", 1, "has no plane impact response"},
    };
    for (const auto& c : cases) {
        const Outcome o = corvane(dir.str(), c.args);
        EXPECT_EQ(o.code, c.code) << c.args << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.message)) << c.args;
        if (c.code == 1) {
            EXPECT_THAT(o.err, HasSubstr("corvane: error: ")) << c.args;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "r.npz"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz"));

    const Outcome help = corvane(dir.str(), "response --help");
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: corvane response JOB.json --out"));
    EXPECT_THAT(corvane(dir.str(), "--help").out, HasSubstr("response JOB.json"));
}

// The small example job, run as the README runs it: both events give a
// frame; every wire plane of the anode carries traces in each; the
// collection planes' signals are unipolar positive and the induction
// planes' bipolar, as the README's sign convention says.
TEST(CorvaneExampleJob, SmallJobGivesUnipolarCollectionAndBipolarInduction)
{
    ASSERT_FALSE(source_dir().empty()) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    const Outcome o = corvane(dir.str(), "run '" + small_job() + "'" + small_job_outputs(dir) + " --stdout null");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("depo set 1 (2/2): "));
    for (int frame : {0, 1}) {
        EXPECT_TRUE(std::filesystem::exists(dir / ("small_" + std::to_string(frame) + ".png"))) << frame;
    }

    const Outcome py = python(dir, R"(
import json, numpy as np
anode = json.load(open(')" + source_dir() +
                                       R"(/examples/small-anode.json'))
planes = [(face['ident'], plane['layer'], plane['first_channel'], plane['nwires'])
          for face in anode['faces'] for plane in face['planes']]
f = np.load('frames.npz')
assert sorted(k for k in f.keys() if k.startswith('frame_time_')) == ['frame_time_0', 'frame_time_1'], list(f.keys())
for n in (0, 1):
    ch, tb, ln, s = (f[f'trace_{k}_{n}'] for k in ('channel', 'tbin', 'length', 'samples'))
    assert ln.sum() == len(s) and tb.min() >= 0 and (tb + ln).max() <= 800, n  # 400 us at 500 ns
    sample_channel = np.repeat(ch, ln)
    known = np.zeros(len(ch), bool)
    for face, layer, first, nwires in planes:
        on = (ch >= first) & (ch < first + nwires)
        known |= on
        x = s[(sample_channel >= first) & (sample_channel < first + nwires)].astype(np.float64)
        where = (n, face, layer)
        assert on.sum() > 0, ('no traces', where)
        total, size, negative = x.sum(), np.abs(x).sum(), -x[x < 0].sum()
        if layer == 'w':
            assert total > 0.8 * size and negative < 0.1 * size, (where, total, size, negative)
        else:
            assert abs(total) < 0.5 * size and negative > 0.25 * size and size - negative > 0.25 * size, \
                (where, total, size, negative)
    assert known.all(), ('traces on channels of no plane', ch[~known])
print('ok')
)");
    ASSERT_EQ(py.code, 0) << "python3 with numpy (Debian's python3-numpy) is needed: " << py.err;
    EXPECT_EQ(py.out, "ok\n");
}

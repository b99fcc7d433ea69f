// Frame-time figures against python3 doing the same sums with every step
// rounded to single precision through struct "f", on 1,000 random rings.

#include <bit>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/files.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/frame_stats.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;

// Checks frame_stats bit by bit against a python3 script. The test draws seeded random rings,
// writes each as a line of hex float bits, runs the script on that file and compares its output
// line by line with the C++ figures. The script rounds after each addition and product because the
// chosen index can depend on it: for 100 samples f(100) * f(0.99) is 99.00000095, which single
// precision makes 99, so p99 is s[98]; without that rounding ceil would give 100 and s[99].
constexpr const char* kOracle = R"(
import math, statistics, struct, sys
def f(x): return struct.unpack('f', struct.pack('f', x))[0]
def bits(x): return struct.unpack('I', struct.pack('f', x))[0]
def pct(s, p):
    n = len(s)
    k = max(int(math.ceil(f(f(1.0 - f(p)) * f(n)))), 1)
    return f(1.0 / s[max(n - k, 0)])
for line in open(sys.argv[1]):
    ring = [struct.unpack('f', struct.pack('I', int(w, 16)))[0] for w in line.split()]
    n = len(ring)
    total = 0.0
    for x in ring: total = f(total + x)
    mean = f(total / f(n))
    s = sorted(ring)
    rank = int(math.ceil(f(f(n) * f(0.99))))
    p99 = s[min(max(rank - 1, 0), n - 1)]
    out = [f(mean * f(1000)), f(1.0 / mean), f(max(ring) * f(1000)), f(p99 * f(1000)), pct(s, 0.99), pct(s, 0.999)]
    print(' '.join('%08x' % bits(v) for v in out), repr(statistics.fmean(ring)))
)";

TEST(FrameTimesOracle, RandomRingsEqualSinglePrecisionStepByStep) {
  qv::test::TempDir dir;
  std::mt19937 rng(62);
  // Starts at 1 because the script divides by the ring's length and by its mean.
  std::uniform_int_distribution<size_t> size(1, kFrameRingSize);
  std::uniform_real_distribution<float> sample(0.0001f, 0.999f);
  std::vector<std::deque<float>> rings(1000);
  std::string input;
  for (auto& ring : rings) {
    const size_t n = size(rng);
    for (size_t i = 0; i < n; ++i) {
      // Mostly frame-like intervals, now and then a long one.
      ring.push_back(i % 97 == 5 ? sample(rng) : 0.004f + sample(rng) / 50.0f);
      // Bit patterns in hex carry the floats exactly, with no decimal rounding on the way.
      input += fmt::format("{:08x} ", std::bit_cast<uint32_t>(ring.back()));
    }
    input += '\n';
  }
  ASSERT_TRUE(qv::write_file_atomic(dir.path() / "rings.txt", input));
  ASSERT_TRUE(qv::write_file_atomic(dir.path() / "oracle.py", kOracle));
  qv::platform::ProcessOptions o;
  o.argv = {"python3", (dir.path() / "oracle.py").string(), (dir.path() / "rings.txt").string()};
  o.output = qv::platform::OutputMode::Capture;
  auto done = qv::platform::run(std::move(o));
  ASSERT_TRUE(done && done->status.success());
  std::istringstream lines(done->text(qv::platform::Stream::Stdout));
  for (size_t r = 0; r < rings.size(); ++r) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << r;
    const FrameStats s = frame_stats(rings[r]);
    const std::string ours = fmt::format("{:08x} {:08x} {:08x} {:08x} {:08x} {:08x}", std::bit_cast<uint32_t>(s.average_ms),
                                         std::bit_cast<uint32_t>(s.average_fps), std::bit_cast<uint32_t>(s.worst_ms),
                                         std::bit_cast<uint32_t>(s.p99_ms), std::bit_cast<uint32_t>(s.low_1_fps),
                                         std::bit_cast<uint32_t>(s.low_01_fps));
    ASSERT_EQ(line.substr(0, ours.size()), ours) << "ring " << r << " of " << rings[r].size();
    // ours is six groups of eight digits and five spaces, 53 characters, so the script's double
    // mean starts at 54.
    const double fmean = std::stod(line.substr(ours.size() + 1));
    // This mean is not summed in single precision, so it bounds the error the rounded running sum
    // gathers to one part in 100,000.
    EXPECT_NEAR(double(s.average_ms) / 1000.0, fmean, 1e-5 * fmean) << r;
  }
}

}  // namespace

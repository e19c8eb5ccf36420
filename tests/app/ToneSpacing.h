// A tone's frequency from the spacing of its zero crossings, for recordings
// of an output that a loaded machine let run dry now and then. Where the
// output had nothing, silence fills in: it has no crossings, so a count of
// crossings over a stretch reads low, and where the sound resumes its phase
// jumps, which adds a crossing. Both leave spacings far from the tone's own
// (long gaps, short stubs); the tone's are those near the median.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zq::app::test {

// `spacings` in samples between successive crossings; 0 when there are too
// few to tell a tone.
inline double FrequencyFromCrossingSpacings(const std::vector<double>& spacings, double sampleRate) {
    if (spacings.size() < 10) return 0.0;
    std::vector<double> sorted = spacings;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    size_t count = 0;
    for (double spacing : spacings) {
        if (spacing < median / 2 || spacing > median * 1.5) continue;
        sum += spacing;
        ++count;
    }
    return sampleRate / (2 * sum / double(count));
}

}  // namespace zq::app::test

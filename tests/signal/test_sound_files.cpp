// The built-in writesig~ and readsig~ with WAV files: a name ending in .wav
// (any case) is a mono 32-bit float WAV at the chain's rate, read back here
// with libsndfile itself and through readsig~.
#include "signal_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace kovra;
using namespace kovra::test;

namespace {

class SoundFiles : public ::testing::Test {
protected:
    SoundFiles() { registerTestSignalClasses(); }
};

// When opened is false the samples are empty and say nothing about the file.
struct WavContent {
    bool opened = false;
    // Zeroed because libsndfile expects a format of 0 when it opens a file for reading.
    SF_INFO info{};
    std::vector<float> samples;  // the first channel
};

WavContent readWav(const std::string& path) {
    WavContent content;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &content.info);
    if (!file) {
        return content;
    }
    content.opened = true;
    // libsndfile delivers frames interleaved, so the buffer needs one place per frame and channel.
    std::vector<float> frames(static_cast<size_t>(content.info.frames * content.info.channels));
    const sf_count_t got = sf_readf_float(file, frames.data(), content.info.frames);
    for (sf_count_t i = 0; i < got; ++i) {
        // Stepping by the channel count picks the first channel: places 0, 2, 4 for stereo. Only
        // the frames really read are copied.
        content.samples.push_back(frames[static_cast<size_t>(i * content.info.channels)]);
    }
    sf_close(file);
    return content;
}

// The host keeps the last chain's rate for objects made while audio is off.
void leaveHostRateAt(double rate) { AudioSession session(rate, 4); }

// Comparing bits tells -0.0 from 0.0, which == would not. NaNs match each other whatever their
// payload, since == would reject even identical ones.
bool sameFloat(float a, float b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Same rule as sameFloat, for samples that have come back through the chain as doubles.
bool sameDouble(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

const double quietNan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST_F(SoundFiles, WritesigWritesAMonoFloatWavAtTheChainRateThatReadsigPlaysBack) {
    // Rounded to float on the way out, not clipped: 1.5, -3 and the infinities stay.
    const std::vector<double> samples{0.5, -0.25, 0.1, 1.5, -3.0, -0.0, 1e-3, INFINITY, -INFINITY, quietNan};
    const long frames = 12;  // three blocks of 4: the last two samples are zeros
    struct Case {
        double rate;
        const char* name;
    };
    // Each rate differs from the 8000 Hz left in the host, so a writer that took its rate at
    // creation would fail. The names cover lower, upper and mixed case.
    for (const Case& c : {Case{48000.0, "out.wav"}, Case{22050.0, "OUT.WAV"}, Case{96000.0, "x.Wav"}}) {
        SCOPED_TRACE(c.name);
        // Made while the host's rate is another, so the file must take the chain's.
        leaveHostRateAt(8000.0);
        Patch patch;
        t_object* source = patch.create("source~");
        t_object* writer = patch.create(std::string("writesig~ ") + c.name);
        host::connect(source, 0, writer, 0);
        setSamples(source, samples);
        std::vector<double> expected(samples);
        // Pads the ten samples to the twelve frames that the three blocks write.
        expected.resize(frames, 0.0);
        const std::string path = patch.folder() + "/" + c.name;
        {
            AudioSession session(c.rate, 4);
            session.run(frames / 4);
            // Whole as soon as the run returns, with the object still writing.
            const WavContent wav = readWav(path);
            ASSERT_TRUE(wav.opened) << sf_strerror(nullptr);
            EXPECT_EQ(wav.info.samplerate, static_cast<int>(c.rate));
            EXPECT_EQ(wav.info.channels, 1);
            // The whole format word is compared, so a different container, sample type or explicit
            // byte order would fail.
            EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
            ASSERT_EQ(wav.samples.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                SCOPED_TRACE(i);
                // The cast does the rounding the file should show: 0.1 becomes the nearest float,
                // while 0.5 is unchanged.
                EXPECT_TRUE(sameFloat(wav.samples[i], static_cast<float>(expected[i])))
                    << wav.samples[i];
            }
        }
        // The writer is gone before readsig~ opens the same file.
        patch.free(writer);

        t_object* reader = patch.create(std::string("readsig~ ") + c.name);
        t_object* capture = patch.create("capture~ 16");
        host::connect(reader, 0, capture, 0);
        // Sixteen frames from a file of twelve, so the last four show what follows the end: zeros.
        const auto played = renderFrames(capture, 16, c.rate, 4);
        ASSERT_EQ(played.size(), 16u);
        for (size_t i = 0; i < played.size(); ++i) {
            SCOPED_TRACE(i);
            // The float is widened back to double, so for 0.1 the wanted value is the rounded
            // float and not the double 0.1.
            const double want = i < expected.size() ? static_cast<float>(expected[i]) : 0.0;
            EXPECT_TRUE(sameDouble(played[i], want)) << played[i];
        }
    }
}

TEST_F(SoundFiles, AWavKeepsTheRateOfItsFirstSamplesAndALaterRateIsReportedOnce) {
    Patch patch;
    t_object* source = patch.create("source~");
    t_object* writer = patch.create("writesig~ kept.wav");
    host::connect(source, 0, writer, 0);
    // Twelve samples for three sessions of one block of 4. The source carries on where it stopped,
    // so each session adds the next four values to the same file.
    setSamples(source, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    { AudioSession(48000.0, 4).run(1); }
    { AudioSession(44100.0, 4).run(1); }
    { AudioSession(44100.0, 4).run(1); }
    const WavContent wav = readWav(patch.folder() + "/kept.wav");
    ASSERT_TRUE(wav.opened);
    // The second and third sessions run at 44100 Hz, yet their samples are appended under the
    // first rate without conversion.
    EXPECT_EQ(wav.info.samplerate, 48000);
    EXPECT_EQ(wav.samples, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    const std::string warning =
        "'" + patch.folder() + "/kept.wav' stays at 48000 Hz; the chain now runs at 44100 Hz";
    const auto lines = patch.window();
    // Both later sessions run at the differing rate, so a warning per session would count 2.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                                return line.find(warning) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);
}

TEST_F(SoundFiles, ReadsigPlaysTheFirstChannelOfAnyWavAsLibsndfileScalesIt) {
    Patch patch;
    // Stereo 16-bit at 8000 Hz: the right channel and the file's rate play no part.
    SF_INFO info{};
    // For writing, libsndfile needs the rate, channels and format filled in before the open.
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::string path = patch.folder() + "/stereo.wav";
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Left and right alternate. The left values divided by 32768 give 0.5, -1, 0 and 0.25; the
    // small right values 1 to 4 would show up if the channels were mixed or swapped.
    const short frames[] = {16384, 1, -32768, 2, 0, 3, 8192, 4};
    // The count is in frames, so the eight shorts are 4 and not 8.
    ASSERT_EQ(sf_writef_short(file, frames, 4), 4);
    // Closing completes the file before readsig~ opens it.
    sf_close(file);

    t_object* reader = patch.create("readsig~ stereo.wav");
    t_object* capture = patch.create("capture~ 6");
    host::connect(reader, 0, capture, 0);
    // Four frames play one per output sample, with no resampling from 8000 to 44100 Hz, and two
    // zeros follow the end.
    EXPECT_EQ(renderFrames(capture, 6, 44100.0, 3),
              (std::vector<double>{0.5, -1.0, 0.0, 0.25, 0.0, 0.0}));
}

// Covers a file that does not exist, one that exists but holds plain text under a .wav name, and a
// target whose folder is missing.
TEST_F(SoundFiles, WavFilesThatCannotBeReadOrMadeFailTheCreation) {
    struct Case {
        const char* box;
        const char* post;
    };
    for (const Case& c : {Case{"readsig~ missing.wav", "cannot read"},
                          Case{"readsig~ text.wav", "cannot read"},
                          Case{"writesig~ no/such/folder/out.wav", "cannot write"}}) {
        SCOPED_TRACE(c.box);
        Patch local;
        // Written before the box is tried, so the text.wav case fails on its content and not
        // because the file is absent.
        writeLines(local, "text.wav", {"0.5", "0.25"});
        // A failure shows in two ways: no object is returned, and the reason is posted to the
        // window.
        EXPECT_EQ(local.tryCreate(c.box), nullptr);
        EXPECT_TRUE(local.windowContains(c.post));
    }
}

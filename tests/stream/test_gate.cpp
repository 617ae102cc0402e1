// The reader/writer gate across threads: a notification handler holds the
// gate open on a latch while another thread reads and writes; then bounded
// stress of writers, readers, clearers and renames.
#include "patch.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace kovra::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HeldGate : public ::testing::TestWithParam<const char*> {};

// A writer is inside the gate (its before_change or before_clear handler
// waits): every read answers empty and every change is dropped, silently, and
// a file write is refused with its error; once it has left, the same calls
// succeed.
TEST_P(HeldGate, ReadsAnswerEmptyAndChangesAreDropped) {
    const std::string held = GetParam();
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    auto& data = patch.record(b, 0);
    auto& cleared = patch.record(b, 2);
    Probe probe("data");
    probe.add(bytesOf({1, 2, 3}));
    patch.send(a, "notifyonchange 1");

    probe.holdNext(held);
    std::thread writer([&] {
        if (held == "before_change") {
            probe.call("internal_addbyte", t_atom_long{4});
        } else {
            probe.call("internal_clear");
        }
    });
    probe.waitUntilHeld();
    probe.clearNotices();
    cleared.clear();

    EXPECT_EQ(probe.size(), 0u);
    unsigned char byte = 99;
    probe.call("internal_getbyte", t_atom_long{0}, &byte);
    EXPECT_EQ(byte, 0);
    ByteVector out{9};
    probe.call("internal_getarray", t_atom_long{0}, t_atom_long{1}, &out);
    EXPECT_TRUE(out.empty());
    patch.send(b, "size");
    patch.send(b, "getbyte 0");
    patch.send(b, "getarray 0 2");
    patch.send(b, "bang");
    EXPECT_EQ(data.texts(), (Texts{"0", "0"}));

    probe.call("internal_addbyte", t_atom_long{9});
    probe.call("internal_insertbyte", t_atom_long{0}, t_atom_long{9});
    probe.call("internal_erasebyte", t_atom_long{0});
    probe.call("internal_clear");
    patch.send(b, "7");
    patch.send(b, "clear");
    EXPECT_TRUE(probe.notices().empty()) << "dropped changes send nothing";
    EXPECT_EQ(cleared.size(), 0u);

    // A write would store the stream in the middle of a change: the file is
    // left as it was and the write is reported as failed.
    const auto heldFile = std::filesystem::path(patch.folder()) / "held.bin";
    std::ofstream(heldFile, std::ios::binary) << "kept";
    patch.send(b, "write held.bin");
    EXPECT_EQ(readFile(heldFile), "kept");
    EXPECT_EQ(patch.windowCount("kovra.stream: error: Error writing file 'held.bin'!"), 1u);

    probe.release();
    writer.join();
    const ByteVector expected = held == "before_change" ? bytesOf({1, 2, 3, 4}) : ByteVector{};
    EXPECT_EQ(probe.bytes(), expected);
    probe.call("internal_addbyte", t_atom_long{9});
    auto after = expected;
    after.push_back(9);
    EXPECT_EQ(probe.bytes(), after);
    for (const auto& line : patch.window()) {
        if (line.find("held.bin") == std::string::npos) {
            EXPECT_EQ(line.find("error"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, HeldGate, ::testing::Values("before_change", "before_clear"));

// The clear outlet runs in the clearing thread, inside the gate: a size sent
// in reaction answers 0 and a change sent in reaction is dropped.
TEST(StreamClear, ListenersReactInsideTheClearingThread) {
    Patch patch;
    t_object* a = patch.create("kovra.stream data");
    t_object* b = patch.create("kovra.stream data");
    auto& cleared = patch.record(b, 2);
    auto& sizes = patch.record(a, 0);
    Probe probe("data");
    probe.add(bytesOf({1, 2, 3}));
    kovra::host::tapOutlet(b, 2, [&](t_symbol*, long, const t_atom*) {
        patch.send(a, "size");
        patch.send(a, "8");
    });

    std::thread::id clearer;
    std::thread thread([&] {
        clearer = std::this_thread::get_id();
        patch.send(a, "clear");
    });
    thread.join();

    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared.at(0).text(), "1 2 3");
    EXPECT_EQ(cleared.at(0).thread, clearer);
    EXPECT_EQ(sizes.texts(), Texts{"0"});
    EXPECT_EQ(probe.size(), 0u) << "the change sent in reaction was dropped";
}

// A call in flight on another thread keeps the content it started with alive
// while its object moves to another name.
TEST(StreamRename, ACallInFlightSurvivesTheRename) {
    Patch patch;
    t_object* a = patch.create("kovra.stream solo");
    auto& data = patch.record(a, 0);
    Probe probe("solo");
    probe.add(bytesOf({1, 2}));
    patch.send(a, "notifyonchange 1");
    void* stream = probe.stream();

    probe.holdNext("before_change");
    std::thread writer([&] {
        ByteVector more(1000, 5);
        object_method(stream, gensym("internal_addarray"), &more);
    });
    probe.waitUntilHeld();
    patch.send(a, "name elsewhere");
    probe.release();
    writer.join();

    const auto notices = probe.notices();
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices.back().msg, "after_change");
    EXPECT_EQ(notices.back().bytes->size(), 1002u);
    patch.send(a, "size");
    EXPECT_EQ(data.texts(), Texts{"0"}) << "the object stands under a new, empty name";
}

TEST(StreamStress, WritersReadersClearersAndRenames) {
    Patch patch;
    t_object* a = patch.create("kovra.stream stress");
    t_object* b = patch.create("kovra.stream stress");
    patch.record(b, 1);
    patch.record(b, 2);
    patch.send(a, "notifyonchange 1");
    void* stream = a;
    std::atomic<bool> wrong{false};
    constexpr int rounds = 400;

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        ByteVector bytes(16, 7);
        for (int i = 0; i < rounds; ++i) {
            object_method(stream, gensym("internal_addarray"), &bytes);
            object_method(stream, gensym("internal_insertbyte"), t_atom_long{0}, t_atom_long{7});
            object_method(stream, gensym("internal_replacebyte"), t_atom_long{0}, t_atom_long{7});
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            object_method(stream, gensym("internal_erasearray"), t_atom_long{0}, t_atom_long{4});
            object_method(stream, gensym("internal_addbyte"), t_atom_long{7});
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            t_atom_ulong size = 0;
            object_method(stream, gensym("internal_size"), &size);
            ByteVector out;
            object_method(stream, gensym("internal_getarray"), t_atom_long{0},
                          static_cast<t_atom_long>(size), &out);
            unsigned char byte = 0;
            object_method(stream, gensym("internal_getbyte"), t_atom_long{0}, &byte);
            for (unsigned char v : out) {
                wrong = wrong || v != 7;
            }
            wrong = wrong || (byte != 0 && byte != 7);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds / 4; ++i) {
            object_method(stream, gensym("internal_clear"));
        }
    });
    for (int i = 0; i < rounds / 4; ++i) {
        patch.send(a, i % 2 ? "name stress" : "name other");
        patch.send(b, "bang");
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(wrong);

    Probe probe("stress");
    const auto size = probe.size();
    EXPECT_EQ(probe.bytes().size(), size);
}

}  // namespace
}  // namespace kovra::test

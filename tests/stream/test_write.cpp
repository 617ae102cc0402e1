// `write` stores the raw bytes of a stream in a file, on the main thread.
#include "patch.h"
#include "probe.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

#include <filesystem>
#include <fstream>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// Opened as binary so that line ends arrive unchanged. A file that cannot be opened reads as an
// empty string, so an expected empty file needs its own check that it exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StreamWrite : public ::testing::Test {
protected:
    void SetUp() override {
        stream = patch.create("kovra.stream data");
        probe.emplace("data");
        // Values that text handling would spoil: a zero that ends a C string, a byte above 127,
        // and both line-end characters.
        probe->add(bytesOf({0, 1, 255, 10, 13}));
    }
    void TearDown() override { probe.reset(); }

    // The patch's temporary folder, which Patch also sets as the host's default folder; a bare
    // name given to `write` ends up here.
    fs::path file(const std::string& name) const { return fs::path(patch.folder()) / name; }
    bool windowHasErrors() const {
        for (const auto& line : patch.window()) {
            if (line.find("error") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    Patch patch;
    t_object* stream = nullptr;
    std::optional<Probe> probe;
};

TEST_F(StreamWrite, ANameWritesTheRawBytesIntoTheDefaultFolder) {
    patch.send(stream, "write out.bin");
    // The length is given because the text begins with a zero byte; without it the expected string
    // would be empty.
    EXPECT_EQ(readFile(file("out.bin")), std::string("\x00\x01\xff\x0a\x0d", 5));
    EXPECT_FALSE(windowHasErrors());
}

TEST_F(StreamWrite, AnEmptyStreamWritesAnEmptyFile) {
    probe->call("internal_clear");
    patch.send(stream, "write empty.bin");
    ASSERT_TRUE(fs::exists(file("empty.bin")));
    EXPECT_EQ(fs::file_size(file("empty.bin")), 0u);
    EXPECT_FALSE(windowHasErrors());
}

TEST_F(StreamWrite, TheSaveDialogChoosesTheFile) {
    const auto chosen = file("chosen.bin");
    // Queued before the message, so that the answer is waiting when the dialog is asked for.
    kovra::host::queueDialogAnswer(chosen.string());
    patch.send(stream, "write");
    EXPECT_EQ(readFile(chosen), std::string("\x00\x01\xff\x0a\x0d", 5));
}

TEST_F(StreamWrite, ACancelledDialogWritesNothing) {
    kovra::host::queueDialogCancel();
    patch.send(stream, "write");
    // Works because each Patch begins with a folder of its own.
    EXPECT_TRUE(fs::is_empty(patch.folder()));
    EXPECT_FALSE(windowHasErrors());
}

TEST_F(StreamWrite, AFileThatCannotBeCreatedIsReported) {
    // A folder already has this name, so no file can be created under it.
    fs::create_directory(file("folder"));
    patch.send(stream, "write folder");
    EXPECT_TRUE(patch.windowContains("kovra.stream: error: Error creating file 'folder'!"));
}

TEST_F(StreamWrite, AFailedWriteIsReported) {
    // Set before the message. The file itself can be created, so the report must speak of writing
    // and not of creating.
    kovra::host::failSysfileWrite(1);
    patch.send(stream, "write broken.bin");
    EXPECT_TRUE(patch.windowContains("kovra.stream: error: Error writing file 'broken.bin'!"));
    EXPECT_EQ(probe->size(), 5u) << "the stream is unchanged";
}

TEST_F(StreamWrite, AWriteFromAnotherThreadRunsOnTheMainThread) {
    std::thread([&] { patch.send(stream, "write later.bin"); }).join();
    // The worker has finished, but the main thread has not pumped yet, so the file must not exist.
    // It appears once the host's queue is run below.
    EXPECT_FALSE(fs::exists(file("later.bin")));
    EXPECT_TRUE(patch.pumpUntil([&] { return fs::exists(file("later.bin")); }));
    EXPECT_EQ(readFile(file("later.bin")).size(), 5u);
}

}  // namespace
}  // namespace kovra::test

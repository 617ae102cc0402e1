// Every writer meets a full disk: the file it was replacing stays byte for
// byte, the object posts its error, and nothing is left beside it; once there
// is room again the same write replaces the file. The disk is a 64 KiB tmpfs
// of the test's own, mounted in a private mount namespace that the program
// enters before any thread starts. Where that is not allowed, a limit on the
// size of files (RLIMIT_FSIZE) makes the same writes fail in the kernel.
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/graphics_control.h"
#include "kovra/host_audio.h"
#include "kovra/host_control.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

bool privateMounts = false;

// Mounts made after this stay in this process.
bool enterPrivateMountNamespace() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A folder whose files cannot grow while it is full: a tmpfs of 64 KiB whose
// free blocks a filler file takes, or, without private mounts, a limit of 16
// bytes on the size of any file the process writes.
class FullDisk {
public:
    explicit FullDisk(std::string folder) : folder_(std::move(folder)) {
        fs::create_directory(folder_);
        if (privateMounts) {
            mounted_ = ::mount("kovra-full-disk", folder_.c_str(), "tmpfs", 0, "size=64k") == 0;
            EXPECT_TRUE(mounted_) << "a tmpfs could not be mounted on " << folder_;
        }
    }
    ~FullDisk() {
        release();
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    const std::string& folder() const { return folder_; }
    static const char* fillerName() { return ".filler"; }

    void fill() {
        if (mounted_) {
            const int fd = ::open((folder_ + "/" + fillerName()).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            // The last page, byte by byte: the disk is full when one byte fails.
            while (::write(fd, "f", 1) == 1) {
            }
            ::close(fd);
        } else if (!limited_) {
            std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
            rlimit small = saved_;
            small.rlim_cur = 16;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            limited_ = true;
        }
    }

    void release() {
        if (mounted_) {
            ::unlink((folder_ + "/" + fillerName()).c_str());
        } else if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            limited_ = false;
        }
    }

private:
    std::string folder_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit saved_{};
};

// One writer: what makes it ready, what makes it write the target, and the
// error it posts when the write fails.
struct Writer {
    const char* name;
    const char* target;
    std::function<void(Patch&, const std::string& folder)> setUp;
    std::function<void(Patch&)> write;
    std::string error;  // the whole line, "FILE" standing for the target's full name
    size_t posts = 1;    // how often the write fails and says so
};

t_object* lastObject = nullptr;

std::vector<t_atom> manyBytes(size_t count) {
    std::vector<t_atom> atoms(count);
    for (size_t i = 0; i < count; ++i) {
        atom_setlong(&atoms[i], static_cast<t_atom_long>((i * 7) % 256));
    }
    return atoms;
}

std::vector<t_atom> documentWords() {
    static const std::string text(20000, 'x');
    std::vector<t_atom> atoms(3);
    atom_setsym(&atoms[0], gensym("<r>"));
    atom_setsym(&atoms[1], gensym(text.c_str()));
    atom_setsym(&atoms[2], gensym("</r>"));
    return atoms;
}

void runAudio() {
    ASSERT_TRUE(host::dspStart(44100.0, 64));
    EXPECT_TRUE(host::dspRun(4));
    host::dspStop();
}

void signalWriter(Patch& patch, const char* file) {
    host::registerAudioClasses();
    t_object* sig = patch.create("sig~ 0.5");
    lastObject = patch.create(std::string("writesig~ ") + file);
    host::connect(sig, 0, lastObject, 0);
}

std::vector<Writer> writers() {
    return {
        {"kovra.stream write", "target.bin",
         [](Patch& patch, const std::string&) {
             lastObject = patch.create("kovra.stream data");
             patch.send(lastObject, gensym("list"), manyBytes(20000));
         },
         [](Patch& patch) { patch.send(lastObject, "write target.bin"); },
         "kovra.stream: error: Error writing file 'target.bin'!"},
        {"kovra.rapidXML write", "target.xml",
         [](Patch& patch, const std::string&) {
             lastObject = patch.create("kovra.rapidXML");
             patch.send(lastObject, gensym("load"), documentWords());
         },
         [](Patch& patch) { patch.send(lastObject, "write target.xml"); },
         "kovra.rapidXML: error: Error writing file 'target.xml'!"},
        {"kovra.rapidXML writeagain", "target.xml",
         [](Patch& patch, const std::string& folder) {
             lastObject = patch.create("kovra.rapidXML");
             patch.send(lastObject, gensym("load"), documentWords());
             patch.send(lastObject, "write target.xml");
             ASSERT_TRUE(fs::exists(folder + "/target.xml"));
         },
         [](Patch& patch) { patch.send(lastObject, "writeagain"); },
         "kovra.rapidXML: error: Error writing file 'FILE'!"},
        {"kovra.canvas export", "target.png",
         [](Patch& patch, const std::string&) {
             ASSERT_TRUE(host::setViewSize(640, 480));
             lastObject = patch.create("kovra.canvas @patching_rect 10 20 200 150");
             for (const char* m : {"create L", "append L color 1 0 0", "append L rectangle 20 20 50 40",
                                   "append L fill"}) {
                 patch.send(lastObject, m);
             }
         },
         [](Patch& patch) {
             patch.send(lastObject, "export target.png");
             ASSERT_TRUE(patch.pumpUntilIdle());
         },
         "kovra.canvas: error: Error writing file 'target.png'!"},
        {"writesig~ text", "target.txt",
         [](Patch& patch, const std::string&) { signalWriter(patch, "target.txt"); },
         // The end of the run and the stop each try to write the file.
         [](Patch&) { runAudio(); }, "writesig~: error: cannot write 'FILE'", 2},
        {"writesig~ WAV", "target.wav",
         [](Patch& patch, const std::string&) { signalWriter(patch, "target.wav"); },
         [](Patch&) { runAudio(); }, "writesig~: error: cannot write 'FILE'", 2},
    };
}

std::string withFile(std::string line, const std::string& file) {
    const auto at = line.find("FILE");
    return at == std::string::npos ? line : line.replace(at, 4, file);
}

TEST(FullDisk, EveryWriterLeavesTheFileItWasReplacingAsItWasAndPostsItsError) {
    const std::string good(8192, 'g');
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        Patch patch;
        FullDisk disk(patch.folder() + "/disk");
        host::setDefaultFolder(disk.folder());
        const std::string target = disk.folder() + "/" + w.target;
        w.setUp(patch, disk.folder());
        writeFile(target, good);
        const std::string error = withFile(w.error, target);

        disk.fill();
        w.write(patch);
        disk.release();
        EXPECT_TRUE(readFile(target) == good) << "the old file is cut or changed";
        EXPECT_EQ(patch.windowCount(error), w.posts) << ::testing::PrintToString(patch.window());
        EXPECT_EQ(namesIn(disk.folder()), std::set<std::string>{w.target}) << "something was left behind";

        // With room again, the same write replaces the file whole.
        w.write(patch);
        const std::string written = readFile(target);
        EXPECT_TRUE(written != good);
        EXPECT_GT(written.size(), 16u);
        EXPECT_EQ(patch.windowCount(error), w.posts) << ::testing::PrintToString(patch.window());
        EXPECT_EQ(namesIn(disk.folder()), std::set<std::string>{w.target});
        patch.free(lastObject);
        EXPECT_TRUE(readFile(target) == written) << "the free wrote the file again, differently";
    }
}

// A new file fails the same way: nothing is made.
TEST(FullDisk, AWriteToANewFileOnAFullDiskLeavesNoFile) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        Patch patch;
        FullDisk disk(patch.folder() + "/disk");
        host::setDefaultFolder(disk.folder());
        w.setUp(patch, disk.folder());
        ::unlink((disk.folder() + "/" + w.target).c_str());
        disk.fill();
        w.write(patch);
        disk.release();
        EXPECT_EQ(patch.windowCount(withFile(w.error, disk.folder() + "/" + w.target)), w.posts)
            << ::testing::PrintToString(patch.window());
        EXPECT_TRUE(namesIn(disk.folder()).empty()) << ::testing::PrintToString(namesIn(disk.folder()));
        disk.fill();
        patch.free(lastObject);
        disk.release();
    }
}

}  // namespace
}  // namespace kovra::test

int main(int argc, char** argv) {
    // Before any thread starts: a thread started earlier would stay in the
    // mount namespace it began in.
    kovra::test::privateMounts = kovra::test::enterPrivateMountNamespace();
    ::testing::InitGoogleTest(&argc, argv);
    if (!kovra::test::privateMounts) {
        std::cout << "No private mount namespace here (unshare needs CAP_SYS_ADMIN): the full "
                     "disk is a file size limit instead of a full tmpfs.\n";
    }
    return RUN_ALL_TESTS();
}

// Paths, the search path, sysfile_* over real files in a temporary folder,
// text files, scripted dialogs and the write failure on demand.
#include "kovra/host_control.h"
#include "kovra/max.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kovra::host;

// Gives each test an empty folder of its own and makes it the default folder, so path_getdefault
// and relative names lead there.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        initialise();
        // mkdtemp writes the chosen name over the Xs, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kovra-files-XXXXXX";
        // A failed ASSERT in SetUp keeps the test body from running without a folder.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        setDefaultFolder(folder);
    }
    void TearDown() override {
        // With an error code remove_all does not throw for a file system error, so the pump below
        // still runs.
        std::error_code ec;
        fs::remove_all(folder, ec);
        EXPECT_TRUE(pumpUntilIdle(5s));
    }

    std::string file(const std::string& name) const { return folder + "/" + name; }

    // Takes a full path, usually from file(), and makes missing parent folders. The temporary
    // stream is closed at the end of the statement, so the text is on disk when the function
    // returns.
    void writeFile(const std::string& name, const std::string& text) const {
        fs::create_directories(fs::path(name).parent_path());
        std::ofstream(name, std::ios::binary) << text;
    }

    static std::string readFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Turns a folder id and a name back into a full path, so tests can compare places without
    // relying on the id's number.
    static std::string pathName(short path, const char* name) {
        char full[MAX_PATH_CHARS];
        EXPECT_EQ(path_topathname(path, name, full), 0);
        return full;
    }

    void write(t_filehandle f, const std::string& text) {
        // The count goes in as the bytes wanted and comes back as the bytes written, so it has to
        // be a variable and both the status and the count are checked.
        t_ptr_size count = text.size();
        ASSERT_EQ(sysfile_write(f, &count, text.data()), MAX_ERR_NONE);
        EXPECT_EQ(count, text.size());
    }

    std::string folder;
};

TEST_F(Files, CreateMakesOrReplacesAFileInTheDefaultFolder) {
    const short path = path_getdefault();
    // With an empty name the result is the folder itself, without a slash at the end.
    EXPECT_EQ(pathName(path, ""), folder);
    t_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("data.bin", path, 0, &f), 0);
    write(f, "hello world");
    EXPECT_EQ(sysfile_close(f), MAX_ERR_NONE);
    EXPECT_EQ(readFile(file("data.bin")), "hello world");

    ASSERT_EQ(path_createsysfile("data.bin", path, 0, &f), 0);
    // 99 cannot be mistaken for the answer. The reopened file must start at length 0, or writing
    // xy would leave "xyllo world".
    t_ptr_size eof = 99;
    EXPECT_EQ(sysfile_geteof(f, &eof), MAX_ERR_NONE);
    EXPECT_EQ(eof, 0u);
    write(f, "xy");
    sysfile_close(f);
    EXPECT_EQ(readFile(file("data.bin")), "xy");
}

TEST_F(Files, WrittenBytesReadBack) {
    const short path = path_getdefault();
    t_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("bytes.bin", path, 0, &f), 0);
    // The literal is split because c, d, e and f are hex digits and would be read as part of \xff.
    // The length is given because the second byte is a zero, which would otherwise end the string
    // after one character.
    const std::string bytes("a\0b\xff" "cdef", 8);
    write(f, bytes);
    // A write of no bytes succeeds even with a null buffer.
    t_ptr_size none = 0;
    EXPECT_EQ(sysfile_write(f, &none, nullptr), MAX_ERR_NONE);
    // Cuts the 8 bytes written to 6; the read below has to stop there.
    EXPECT_EQ(sysfile_seteof(f, 6), MAX_ERR_NONE);
    sysfile_close(f);

    ASSERT_EQ(path_opensysfile("bytes.bin", path, &f, READ_PERM), 0);
    t_ptr_size eof = 0;
    sysfile_geteof(f, &eof);
    EXPECT_EQ(eof, 6u);
    char buffer[16] = {};
    // Asks for 16 bytes where 6 exist. Reaching the end is no error: the count comes back as 6.
    t_ptr_size count = sizeof buffer;
    EXPECT_EQ(sysfile_read(f, &count, buffer), MAX_ERR_NONE);
    EXPECT_EQ(std::string(buffer, count), bytes.substr(0, 6));
    sysfile_close(f);
}

TEST_F(Files, OpeningWhatIsNotThereFails) {
    t_filehandle f = nullptr;
    EXPECT_NE(path_opensysfile("missing.txt", path_getdefault(), &f, READ_PERM), 0);
    // Refused in turn are the folder id 0, a name whose folder does not exist, and an empty name.
    // The handle must stay null after all of them.
    EXPECT_NE(path_createsysfile("x.txt", 0, 0, &f), 0);
    EXPECT_NE(path_createsysfile("no/such/folder.txt", path_getdefault(), 0, &f), 0);
    EXPECT_NE(path_createsysfile("", path_getdefault(), 0, &f), 0);
    EXPECT_EQ(f, nullptr);
}

TEST_F(Files, LocatefileSearchesTheDefaultFolderThenTheSearchPathInOrder) {
    const std::string first = file("first");
    const std::string second = file("second");
    writeFile(first + "/both.txt", "1");
    writeFile(second + "/both.txt", "2");
    writeFile(second + "/second.txt", "2");
    writeFile(second + "/sub/inner.txt", "2");
    writeFile(file("default.txt"), "0");
    // The order of these two calls is the search order, so both.txt is found in first although
    // second has one too.
    addSearchPath(first);
    addSearchPath(second);

    struct Case {
        const char* name;
        std::string found;
    };
    const Case cases[] = {
        {"both.txt", first + "/both.txt"},
        {"second.txt", second + "/second.txt"},
        {"default.txt", file("default.txt")},
        {"sub/inner.txt", second + "/sub/inner.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[MAX_FILENAME_CHARS];
        // The search rewrites the name it is given, so it needs a writable copy with room for any
        // file name.
        strncpy_zero(name, c.name, sizeof name);
        short path = 0;
        // Starts at 1 to show that the call sets it to 0.
        t_fourcc type = 1;
        ASSERT_EQ(locatefile_extended(name, &path, &type, nullptr, 0), 0);
        // For sub/inner.txt the name shrinks to inner.txt and the folder id now stands for
        // second/sub, so the two together still give the full path.
        EXPECT_EQ(std::string(name), fs::path(c.found).filename().string());
        EXPECT_EQ(pathName(path, name), c.found);
        EXPECT_EQ(type, 0u);
    }
    // The same name now also exists in the default folder, which wins over both added folders.
    writeFile(file("both.txt"), "0");
    char name[MAX_FILENAME_CHARS] = "both.txt";
    short path = 0;
    ASSERT_EQ(locatefile_extended(name, &path, nullptr, nullptr, 0), 0);
    EXPECT_EQ(pathName(path, name), file("both.txt"));

    char missing[MAX_FILENAME_CHARS] = "nowhere.txt";
    EXPECT_NE(locatefile_extended(missing, &path, nullptr, nullptr, 0), 0);
    // A failed search leaves the caller's name as it was.
    EXPECT_STREQ(missing, "nowhere.txt");
}

TEST_F(Files, PathNamesGoBothWays) {
    writeFile(file("sub/a.txt"), "a");
    short path = 0;
    char name[MAX_FILENAME_CHARS];
    ASSERT_EQ(path_frompathname(file("sub/a.txt").c_str(), &path, name), 0);
    EXPECT_STREQ(name, "a.txt");
    EXPECT_EQ(pathName(path, "a.txt"), file("sub/a.txt"));
    char absolute[MAX_PATH_CHARS];
    // b.txt does not exist; building a full name does not look for the file.
    EXPECT_EQ(path_toabsolutesystempath(path, "b.txt", absolute), MAX_ERR_NONE);
    EXPECT_EQ(std::string(absolute), file("sub/b.txt"));

    short again = 0;
    // A path that names a folder gives that folder's id and an empty name. The id equals the one
    // got through a.txt, so one folder keeps one id.
    ASSERT_EQ(path_frompathname(file("sub").c_str(), &again, name), 0);
    EXPECT_EQ(again, path);
    EXPECT_STREQ(name, "");
    // A relative name counts from the default folder. The file itself may be absent, but its
    // folder must exist, which is why none/x.txt is refused below.
    ASSERT_EQ(path_frompathname("sub/new.txt", &again, name), 0);
    EXPECT_EQ(again, path);
    EXPECT_STREQ(name, "new.txt");
    EXPECT_NE(path_frompathname(file("none/x.txt").c_str(), &again, name), 0);
    EXPECT_NE(path_topathname(-3, "x", absolute), 0);
}

TEST_F(Files, NamesThatDoNotFitTheirBufferAreRefusedNotCut) {
    const short path = path_getdefault();
    // A relative name that makes a full name of exactly the buffer's length
    // leaves no room for the zero; one character less fits.
    const std::string prefix = folder + "/";
    // The prefix and these letters add up to MAX_PATH_CHARS - 1 characters, and the closing zero
    // takes the last place.
    const std::string fits(MAX_PATH_CHARS - 1 - prefix.size(), 'a');
    const std::string tooLong = fits + "b";
    char full[MAX_PATH_CHARS];
    EXPECT_EQ(path_topathname(path, fits.c_str(), full), 0);
    EXPECT_EQ(std::string(full), prefix + fits);
    EXPECT_NE(path_topathname(path, tooLong.c_str(), full), 0);
    // On refusal the buffer is emptied, so the earlier, valid name cannot be mistaken for a
    // result.
    EXPECT_STREQ(full, "");
    EXPECT_EQ(path_toabsolutesystempath(path, fits.c_str(), full), MAX_ERR_NONE);
    EXPECT_NE(path_toabsolutesystempath(path, tooLong.c_str(), full), MAX_ERR_NONE);
    EXPECT_STREQ(full, "");

    const std::string longest(MAX_FILENAME_CHARS - 1, 'c');
    char name[MAX_FILENAME_CHARS];
    short found = 0;
    // The limit for a bare file name is separate from the one for the full path. No such file has
    // to exist.
    EXPECT_EQ(path_frompathname(file(longest).c_str(), &found, name), 0);
    EXPECT_EQ(std::string(name), longest);
    found = 0;
    EXPECT_NE(path_frompathname(file(longest + "d").c_str(), &found, name), 0);
    // A refusal must not hand out a folder id.
    EXPECT_EQ(found, 0);
    queueDialogAnswer(file(longest + "d"));
    // An answer that does not fit the name buffer ends like a cancelled dialog, with 1.
    EXPECT_EQ(saveasdialog_extended(name, &found, nullptr, nullptr, 0), 1);
}

TEST_F(Files, TextFilesKeepOrConvertLineBreaks) {
    const short path = path_getdefault();
    // Has all three kinds of line break. The pair \r\n must count as one break, or the converted
    // text would gain an empty line.
    const std::string text = "a\nb\r\nc\rd";
    // One more than the text for its closing zero, which marks the end for the writer and does not
    // reach the file.
    t_handle h = sysmem_newhandle(static_cast<long>(text.size() + 1));
    std::memcpy(*h, text.c_str(), text.size() + 1);
    t_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("pc.txt", path, 0, &f), 0);
    EXPECT_EQ(sysfile_writetextfile(f, h, TEXT_LB_PC), MAX_ERR_NONE);
    sysfile_close(f);
    EXPECT_EQ(readFile(file("pc.txt")), "a\r\nb\r\nc\r\nd");
    ASSERT_EQ(path_createsysfile("native.txt", path, 0, &f), 0);
    EXPECT_EQ(sysfile_writetextfile(f, h, TEXT_LB_NATIVE), MAX_ERR_NONE);
    sysfile_close(f);
    EXPECT_EQ(readFile(file("native.txt")), "a\nb\nc\nd");
    sysmem_freehandle(h);

    struct Case {
        t_sysfile_text_flags flags;
        std::string expected;  // the handle's whole content
    };
    // The lengths are given so that the zero counts as content. The PC text has 4 letters and 3
    // two-byte breaks, 10 bytes, or 11 with the zero; with Unix breaks it is 7, or 8 with the
    // zero. Flags of 0 neither convert nor terminate.
    const Case cases[] = {
        {TEXT_NULL_TERMINATE, std::string("a\r\nb\r\nc\r\nd\0", 11)},
        {0, "a\r\nb\r\nc\r\nd"},
        {TEXT_LB_UNIX | TEXT_NULL_TERMINATE, std::string("a\nb\nc\nd\0", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(path_opensysfile("pc.txt", path, &f, READ_PERM), 0);
        // Starts empty, so the read has to grow the handle to fit the file.
        t_handle read = sysmem_newhandle(0);
        EXPECT_EQ(sysfile_readtextfile(f, read, 0, c.flags), MAX_ERR_NONE);
        sysfile_close(f);
        // The size comes from the handle, since without TEXT_NULL_TERMINATE there is no zero to
        // stop at.
        EXPECT_EQ(std::string(*read, static_cast<size_t>(sysmem_handlesize(read))), c.expected);
        sysmem_freehandle(read);
    }
}

TEST_F(Files, WritesFailOnDemandAndWriteNothing) {
    const short path = path_getdefault();
    t_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("fail.bin", path, 0, &f), 0);
    // Arms one failure: the next write fails and those after it work again.
    failSysfileWrite(1);
    t_ptr_size count = 3;
    EXPECT_NE(sysfile_write(f, &count, "abc"), MAX_ERR_NONE);
    // The count is set back from 3 to 0, matching the file length checked below.
    EXPECT_EQ(count, 0u);
    t_ptr_size eof = 9;
    sysfile_geteof(f, &eof);
    EXPECT_EQ(eof, 0u);
    write(f, "ok");
    t_handle h = sysmem_newhandle(3);
    std::memcpy(*h, "xy", 3);
    EXPECT_EQ(sysfile_writetextfile(f, h, TEXT_LB_NATIVE), MAX_ERR_NONE);
    sysfile_geteof(f, &eof);
    // "ok" and "xy" make 4 bytes; the zero in the 3-byte handle is not written.
    EXPECT_EQ(eof, 4u) << "later writes go on";
    failSysfileWrite(1);
    EXPECT_NE(sysfile_writetextfile(f, h, TEXT_LB_NATIVE), MAX_ERR_NONE);
    sysmem_freehandle(h);
    // The failure is remembered by the file: good writes before and after it do not make the close
    // succeed. The unfinished file is removed too, which leaves the folder empty.
    EXPECT_NE(sysfile_close(f), MAX_ERR_NONE) << "a file with a failed write is not put in place";
    EXPECT_TRUE(fs::is_empty(folder));
}

// The names in the folder, hidden ones included.
std::set<std::string> namesIn(const std::string& folder) {
    // directory_iterator lists dot files but skips . and .., so a forgotten temporary file would
    // show up. A set makes comparisons independent of the listing order.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Until the close the old file is whole and in place; the close puts the new
// one there in one step: a reader that opened the old file keeps reading it.
TEST_F(Files, TheCloseReplacesTheFileWholeInOneStep) {
    writeFile(file("doc.txt"), "old content");
    // Opened before the replacement and read after it. If the close rewrote the old file in place,
    // this stream would see the new text.
    std::ifstream before(file("doc.txt"), std::ios::binary);
    t_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("doc.txt", path_getdefault(), 0, &f), 0);
    write(f, "new ");
    write(f, "content, longer");
    EXPECT_EQ(readFile(file("doc.txt")), "old content");
    // The second entry is the new file under a temporary name, and it must be gone after the
    // close.
    EXPECT_EQ(namesIn(folder).size(), 2u) << "the new file is made beside the old one";
    EXPECT_EQ(sysfile_close(f), MAX_ERR_NONE);
    EXPECT_EQ(readFile(file("doc.txt")), "new content, longer");
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"doc.txt"});
    std::string old((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old, "old content");
}

// A failed write, or a writer that gives up before writing anything, leaves
// the old file byte for byte and nothing beside it.
TEST_F(Files, AFileThatIsNotWrittenWholeLeavesTheOldOneAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(t_filehandle)> writes;
        // Whether sysfile_close has to report an error: true after a failed write, false when
        // nothing was tried.
        bool closeFails;
    };
    const Case cases[] = {
        {"a failed sysfile_write", [&](t_filehandle f) {
             // This part succeeds, so the case shows that bytes already written do not reach the
             // old file either.
             write(f, "partly ");
             failSysfileWrite(1);
             t_ptr_size count = 3;
             EXPECT_NE(sysfile_write(f, &count, "new"), MAX_ERR_NONE);
         }, true},
        {"a failed sysfile_writetextfile", [&](t_filehandle f) {
             t_handle h = sysmem_newhandle(4);
             std::memcpy(*h, "new", 4);
             failSysfileWrite(1);
             EXPECT_NE(sysfile_writetextfile(f, h, 0), MAX_ERR_NONE);
             sysmem_freehandle(h);
         }, true},
        {"no write at all", [](t_filehandle) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file("keep.txt"), "precious");
        t_filehandle f = nullptr;
        ASSERT_EQ(path_createsysfile("keep.txt", path_getdefault(), 0, &f), 0);
        c.writes(f);
        EXPECT_EQ(sysfile_close(f) != MAX_ERR_NONE, c.closeFails);
        EXPECT_EQ(readFile(file("keep.txt")), "precious");
        EXPECT_EQ(namesIn(folder), std::set<std::string>{"keep.txt"});
    }
}

// The replaced file keeps its permission bits; a new one gets 0666 less the
// umask, as any file a program makes.
TEST_F(Files, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
    // 0444 covers an old file that its owner may not write to and that is still replaced. 02770
    // adds the set-group-ID bit, so more than the nine ordinary permission bits has to be carried
    // over.
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755), fs::perms(0444),
                                 fs::perms(02770)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        writeFile(file("mode.txt"), "old");
        fs::permissions(file("mode.txt"), mode);
        t_filehandle f = nullptr;
        ASSERT_EQ(path_createsysfile("mode.txt", path_getdefault(), 0, &f), 0);
        write(f, "new");
        ASSERT_EQ(sysfile_close(f), MAX_ERR_NONE);
        EXPECT_EQ(readFile(file("mode.txt")), "new");
        EXPECT_EQ(fs::status(file("mode.txt")).permissions(), mode);
        // The next round needs a new file: after mode 0444 an ordinary user could not open this
        // one again to write "old".
        fs::remove(file("mode.txt"));
    }
    // 0666 without the bits of 027 is 0640, the mode expected below. The umask belongs to the
    // whole process, so the old one is kept and put back once the file is closed.
    const mode_t mask = ::umask(027);
    t_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("fresh.txt", path_getdefault(), 0, &f), 0);
    write(f, "new");
    ASSERT_EQ(sysfile_close(f), MAX_ERR_NONE);
    ::umask(mask);
    EXPECT_EQ(fs::status(file("fresh.txt")).permissions(), fs::perms(0640));
}

// A symbolic link is written through: the file it names (through further
// links, relative ones from their own folder) is replaced, the link stays.
TEST_F(Files, ASymbolicLinkIsWrittenThroughAndStaysALink) {
    fs::create_directory(file("real"));
    writeFile(file("real/data.txt"), "old");
    // The target is relative to the link's own folder. link2.txt adds a second step, and
    // dangling.txt points to a file that the write has to create.
    fs::create_symlink("real/data.txt", file("link.txt"));
    fs::create_symlink("link.txt", file("link2.txt"));
    fs::create_symlink(file("real/absent.txt"), file("dangling.txt"));
    struct Case {
        const char* link;
        const char* realFile;
    };
    for (const Case& c : {Case{"link.txt", "real/data.txt"}, Case{"link2.txt", "real/data.txt"},
                          Case{"dangling.txt", "real/absent.txt"}}) {
        SCOPED_TRACE(c.link);
        t_filehandle f = nullptr;
        ASSERT_EQ(path_createsysfile(c.link, path_getdefault(), 0, &f), 0);
        // The text names the link, so the second write to real/data.txt can be told from the
        // first.
        write(f, std::string("through ") + c.link);
        ASSERT_EQ(sysfile_close(f), MAX_ERR_NONE);
        EXPECT_TRUE(fs::is_symlink(file(c.link)));
        EXPECT_EQ(readFile(file(c.realFile)), std::string("through ") + c.link);
    }
    // Checks both folders, since the temporary file could have been left beside the link or beside
    // the real file.
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"real", "link.txt", "link2.txt", "dangling.txt"}));
    EXPECT_EQ(namesIn(file("real")), (std::set<std::string>{"data.txt", "absent.txt"}));

    // Two links that name each other have no real file at the end. Following them must stop with
    // an error and not run for ever.
    fs::create_symlink("loop2", file("loop1"));
    fs::create_symlink("loop1", file("loop2"));
    t_filehandle f = nullptr;
    EXPECT_NE(path_createsysfile("loop1", path_getdefault(), 0, &f), 0);
    EXPECT_EQ(f, nullptr);
}

TEST_F(Files, DialogsTakeTheQueuedAnswersInOrder) {
    writeFile(file("in/open.txt"), "x");
    // Save and open dialogs draw on the same queue, so the calls below have to come in the order
    // of these entries.
    queueDialogAnswer(file("out.txt"));
    queueDialogCancel();
    // A relative answer counts from the default folder.
    queueDialogAnswer("in/open.txt");
    queueDialogAnswer(file("missing/x.txt"));

    char name[MAX_FILENAME_CHARS] = "";
    short path = 0;
    t_fourcc type = 1;
    ASSERT_EQ(saveasdialog_extended(name, &path, &type, nullptr, 0), 0);
    EXPECT_STREQ(name, "out.txt");
    EXPECT_EQ(pathName(path, name), file("out.txt"));
    EXPECT_EQ(type, 0u);
    // Uses up the queued cancel and returns 1; an accepted answer returns 0.
    EXPECT_EQ(open_dialog(name, &path, &type, nullptr, 0), 1);
    ASSERT_EQ(open_dialog(name, &path, &type, nullptr, 0), 0);
    EXPECT_EQ(pathName(path, name), file("in/open.txt"));
    // The answer lies in a folder that does not exist and is treated like a cancel. The next call
    // finds the queue empty and returns 1 as well, without waiting for anyone.
    EXPECT_EQ(saveasdialog_extended(name, &path, &type, nullptr, 0), 1);
    EXPECT_EQ(saveasdialog_extended(name, &path, &type, nullptr, 0), 1);
}

TEST_F(Files, StrncpyZeroAlwaysTerminates) {
    struct Case {
        const char* src;
        long size;
        const char* expected;
    };
    // The size includes the closing zero: 6 just holds hello, 3 leaves room for he, and 1 for the
    // zero alone. A null source counts as empty text.
    const Case cases[] = {
        {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 3, "he"},
        {"hello", 1, ""},       {nullptr, 4, ""},
    };
    for (const auto& c : cases) {
        char dst[16];
        // Filled with a visible character, so a missing zero shows up as extra # signs in the
        // comparison.
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(strncpy_zero(dst, c.src, c.size), dst);
        EXPECT_STREQ(dst, c.expected);
    }
}

}  // namespace

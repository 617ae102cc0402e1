// read, readagain, write and writeagain with real files in the patch's
// temporary folder, dialogs answered by the host's script.
#include "xml_patch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Reads bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string, so a missing file shows as a mismatch with the expected text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first and replaces what the file held. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before the object is told to read it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own patch, with its own folder and window, and one object in it.
class XmlFiles : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return fs::path(patch.folder()) / name; }
    // Picks the error lines out of the window, so that other posts do not matter. They add up over
    // a test, which is why the checks list each error so far, in order.
    Lines errors() const {
        Lines found;
        for (const auto& line : patch.window()) {
            if (line.find(": error: ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Declared before `xml`, which is built from it and must go first.
    Patch patch;
    XmlObject xml{patch};
};

TEST_F(XmlFiles, ReadsByNameByAbsolutePathAndByDialog) {
    writeFile(file("by-name.xml"), "<name/>");
    writeFile(file("elsewhere/absolute.xml"), "<absolute/>");
    writeFile(file("chosen/dialog.xml"), "<dialog/>");
    // A bare name is found in the patch's folder.
    xml.send("read by-name.xml");
    EXPECT_EQ(xml.serialized(), "<name/>");
    xml.send("read " + file("elsewhere/absolute.xml").string());
    EXPECT_EQ(xml.serialized(), "<absolute/>");
    // The answer has to be queued before the message, since the dialog is answered while `read` is
    // handled.
    kovra::host::queueDialogAnswer(file("chosen/dialog.xml").string());
    xml.send("read");
    EXPECT_EQ(xml.serialized(), "<dialog/>");
    EXPECT_TRUE(errors().empty());
}

TEST_F(XmlFiles, AMissingFileIsReportedAndACancelledDialogSaysNothing) {
    xml.load("<kept/>");
    xml.send("read missing.xml");
    kovra::host::queueDialogCancel();
    xml.send("read");
    // Text loaded by message names no file and `missing.xml` was not read, so `readagain` and
    // `writeagain` have nothing to repeat and each asks with a dialog. One cancel is queued for
    // each.
    kovra::host::queueDialogCancel();
    xml.send("readagain");
    kovra::host::queueDialogCancel();
    xml.send("writeagain");
    EXPECT_EQ(errors(), Lines{"kovra.rapidXML: error: File 'missing.xml' not found!"});
    EXPECT_EQ(xml.serialized(), "<kept/>");
}

TEST_F(XmlFiles, WritesTheIndentedDocumentByNameAndByDialog) {
    xml.load("<?xml version='1.0'?><r a='1'><c>t</c><d/></r>");
    // Elements go on lines of their own, indented by tabs, while `c` with its text stays on one
    // line. Quotes become double, and the file ends with an empty line.
    const std::string expected = "<?xml version=\"1.0\"?>\n<r a=\"1\">\n\t<c>t</c>\n\t<d/>\n</r>\n\n";
    xml.send("write out.xml");
    EXPECT_EQ(readFile(file("out.xml")), expected);
    // The folder must exist beforehand: writing into a missing one is an error, as a later test
    // shows.
    fs::create_directories(file("picked"));
    kovra::host::queueDialogAnswer(file("picked/saved.xml").string());
    xml.send("write");
    EXPECT_EQ(readFile(file("picked/saved.xml")), expected);
    EXPECT_TRUE(errors().empty());
}

TEST_F(XmlFiles, WriteagainAndReadagainUseTheFileLastWrittenOrRead) {
    xml.load("<first/>");
    xml.send("write data.xml");
    // Replacing the document, here and with `load` below, does not change which file the two
    // `again` messages use.
    xml.send("createDocument second");
    xml.send("writeagain");
    // The declaration comes from `createDocument`; a document loaded without one is written
    // without one.
    EXPECT_EQ(readFile(file("data.xml")), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<second/>\n\n");
    xml.load("<other/>");
    xml.send("readagain");
    EXPECT_EQ(xml.serialized(), "<second/>");
}

TEST_F(XmlFiles, WriteagainAfterADialogWritesIntoTheDialogsFolder) {
    fs::create_directories(file("picked"));
    xml.load("<one/>");
    // The name alone would not be enough to remember: `d.xml` by itself would mean the patch's
    // folder, which the check for a stray file there rules out.
    kovra::host::queueDialogAnswer(file("picked/d.xml").string());
    xml.send("write");
    xml.load("<two/>");
    xml.send("writeagain");
    EXPECT_EQ(readFile(file("picked/d.xml")), "<two/>\n\n");
    EXPECT_FALSE(fs::exists(file("d.xml")));
    xml.load("<three/>");
    xml.send("readagain");
    EXPECT_EQ(xml.serialized(), "<two/>");
}

TEST_F(XmlFiles, AShorterDocumentOverwritesTheWholeFile) {
    xml.load("<long><a/><b/><c/></long>");
    xml.send("write o.xml");
    xml.load("<s/>");
    xml.send("write o.xml");
    // Without cutting the file to its new length, the tail of the longer document would remain
    // behind `<s/>`.
    EXPECT_EQ(readFile(file("o.xml")), "<s/>\n\n");
}

TEST_F(XmlFiles, CreateAndWriteFailuresAreReported) {
    xml.load("<r/>");
    xml.send("write no/such/folder/x.xml");
    // Makes one write fail, so the first error is about creating a file and the second about
    // filling one.
    kovra::host::failSysfileWrite(1);
    xml.send("write x.xml");
    EXPECT_EQ(errors(), (Lines{"kovra.rapidXML: error: Error creating file 'no/such/folder/x.xml'!",
                               "kovra.rapidXML: error: Error writing file 'x.xml'!"}));
    // The failed write still made `x.xml` the file to write again, and with the failure used up
    // this attempt succeeds.
    xml.send("writeagain");
    EXPECT_EQ(readFile(file("x.xml")), "<r/>\n\n");
}

// A file that does not parse is not loaded: the document stays, and the file
// keeps what the user may still recover from it.
TEST_F(XmlFiles, AFileThatDoesNotParseLeavesTheDocumentAndIsNeverWrittenOver) {
    // Several top-level elements are accepted; it is the unclosed `<c>` at the end that makes the
    // parse fail.
    const std::string damaged = "<a>1</a>\n<b>2</b>\n<c>";
    writeFile(file("good.xml"), "<r><w>whole</w></r>");
    writeFile(file("data.xml"), damaged);
    xml.send("read good.xml");
    xml.send("read data.xml");
    EXPECT_EQ(xml.serialized(), "<r><w>whole</w></r>");
    xml.send("appendChild 0 added");
    // The failed read did not become the current file, so this goes to `good.xml`, the last one
    // that loaded.
    xml.send("writeagain");
    EXPECT_EQ(readFile(file("data.xml")), damaged);
    EXPECT_EQ(readFile(file("good.xml")), "<r>\n\t<w>whole</w>\n\t<added/>\n</r>\n\n");
    xml.send("readagain");
    // The line breaks and tabs `write` put between the elements do not come back as text.
    EXPECT_EQ(xml.serialized(), "<r><w>whole</w><added/></r>");
    EXPECT_EQ(errors(), Lines{"kovra.rapidXML: error: unexpected end of data"});
}

// What the reference page tells a patch to do: a read into an emptied
// document that still has no element 0 did not load.
TEST_F(XmlFiles, AReadIntoAClearedDocumentShowsWhetherItLoaded) {
    writeFile(file("bad.xml"), "<a><b></a>");
    writeFile(file("fine.xml"), "<a><b/></a>");
    const struct {
        const char* file;
        Lines answer;
    } cases[] = {
        {"bad.xml", Lines{"0: int -1"}},
        {"fine.xml", Lines{"6: int 0", "5: int 0", "4: a", "1: \"\"", "0: int 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        xml.load("<earlier/>");
        // Clearing first is what makes the answer telling: without it, `<earlier/>` would survive
        // a failed read and still answer as element 0. Neither `clear` nor `read` sends anything
        // itself.
        EXPECT_TRUE(xml.send("clear").empty());
        EXPECT_TRUE(xml.send(std::string("read ") + c.file).empty());
        EXPECT_EQ(xml.send("getElement 0"), c.answer);
    }
}

// A read file that is damaged later: `readagain` fails, and `writeagain` does
// not put the document back over it until it is written by name.
TEST_F(XmlFiles, WriteagainRefusesTheFileWhoseReadagainFailed) {
    writeFile(file("data.xml"), "<r>whole</r>");
    xml.send("read data.xml");
    const std::string damaged = "<![CDATA[secret]]><r>unclosed";
    writeFile(file("data.xml"), damaged);
    // The failed reload keeps the document in memory but marks the file, which the next
    // `writeagain` then refuses.
    xml.send("readagain");
    EXPECT_EQ(xml.serialized(), "<r>whole</r>");
    xml.send("writeagain");
    EXPECT_EQ(readFile(file("data.xml")), damaged);
    // The refusal names the file by its full path even though it was read by a bare name.
    // `canonical` resolves links in the temporary folder's path so that the two texts agree.
    const std::string absolute = fs::canonical(file("data.xml")).string();
    EXPECT_EQ(errors(), (Lines{"kovra.rapidXML: error: unexpected end of data",
                               "kovra.rapidXML: error: File '" + absolute +
                                   "' did not load: writeagain leaves it as it is"}));
    // Naming the file is taken as the user's decision to replace it and lifts the refusal for the
    // `writeagain` below too.
    xml.send("write data.xml");
    EXPECT_EQ(readFile(file("data.xml")), "<r>whole</r>\n\n");
    xml.send("createDocument next");
    xml.send("writeagain");
    EXPECT_EQ(readFile(file("data.xml")), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<next/>\n\n");
}

TEST_F(XmlFiles, MarkupThatMakesNoNodeIsSkippedAndTheDeclarationKept) {
    // The text opens with the UTF-8 byte order mark. Comments, processing instructions and the
    // DOCTYPE are dropped both before the root and inside it, leaving `t` as the only text of `r`.
    writeFile(file("marks.xml"),
              "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<!-- note -->\n"
              "<?app data?>\n<!DOCTYPE r [ <!ELEMENT r ANY> ]>\n<r>t<!-- in --><?pi?></r>\n");
    xml.send("read marks.xml");
    EXPECT_EQ(xml.send("getElement 0"), (Lines{"6: int 0", "5: int 0", "4: r", "1: t", "0: int 0"}));
    xml.send("write back.xml");
    EXPECT_EQ(readFile(file("back.xml")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>t</r>\n\n");
}

// A reader turns a written carriage return into a line feed; a reference
// reads back as the character.
TEST_F(XmlFiles, CarriageReturnsInTextsAreWrittenAsReferencesAndReadBack) {
    xml.load("<r>a&#13;&#10;b&#13;c</r>");
    xml.send("write cr.xml");
    // Only the carriage returns become references; the line feed is written as itself. Text a, CR,
    // LF, b, CR, c thus gives `a&#13;`, a line break, then `b&#13;c`.
    EXPECT_EQ(readFile(file("cr.xml")), "<r>a&#13;\nb&#13;c</r>\n\n");
    xml.send("read cr.xml");
    EXPECT_EQ(xml.send(gensym("symbolOutput"), {longAtom(1)}), Lines{});
    EXPECT_EQ(xml.send("getText 0"), (Lines{"1: a\r\nb\rc", "0: int 0"}));
}

TEST_F(XmlFiles, AFileWithAReferenceToZeroIsRefused) {
    writeFile(file("zero.xml"), "<r>a&#0;b</r>");
    xml.load("<old/>");
    xml.send("read zero.xml");
    EXPECT_EQ(errors(), Lines{"kovra.rapidXML: error: character reference to the zero character"});
    // The reference counts as a parse error, so the earlier document stays as with other files
    // that do not parse.
    EXPECT_EQ(xml.serialized(), "<old/>");
}

// A FIFO nobody writes to would hold the main thread at its opening, a device
// like /dev/zero would be read without end, a huge (here sparse) file would
// take memory without bound: each is refused unread, as a file that cannot be
// opened. A file of exactly the largest size still reads.
TEST_F(XmlFiles, WhatIsNoRegularFileOrIsTooLargeIsRefusedUnread) {
    constexpr std::uintmax_t largest = 64 * 1024 * 1024;
    ASSERT_EQ(::mkfifo(file("pipe.xml").c_str(), 0600), 0);
    writeFile(file("huge.xml"), "<huge/>");
    // Grows the file with zero bytes to one byte past the limit of 67,108,864.
    fs::resize_file(file("huge.xml"), largest + 1);
    writeFile(file("folder/inner.xml"), "<inner/>");
    const struct {
        std::string name;
        // The error shows just the last part of the path, so `/dev/zero` appears as `zero`.
        std::string shown;
    } cases[] = {
        {"pipe.xml", "pipe.xml"},
        {"/dev/zero", "zero"},
        {"huge.xml", "huge.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xml.load("<kept/>");
        // Errors from earlier rows are still in the window, so only those added since this count
        // are compared.
        const size_t before = errors().size();
        xml.send("read " + c.name);
        const Lines all = errors();
        EXPECT_EQ(Lines(all.begin() + long(before), all.end()),
                  Lines{"kovra.rapidXML: error: Error opening file '" + c.shown + "'!"});
        EXPECT_EQ(xml.serialized(), "<kept/>");
    }
    writeFile(file("limit.xml"), "<limit/>");
    // The zero bytes behind `<limit/>` do not disturb the parse.
    fs::resize_file(file("limit.xml"), largest);
    const size_t before = errors().size();
    xml.send("read limit.xml");
    EXPECT_EQ(errors().size(), before);
    EXPECT_EQ(xml.serialized(), "<limit/>");
}

TEST_F(XmlFiles, CreationWithAFileNameReadsIt) {
    writeFile(file("data.xml"), "<from-box/>");
    XmlObject named(patch, "kovra.rapidXML data.xml");
    EXPECT_EQ(named.serialized(), "<from-box/>");
    // An attribute or a number in the object box is no file name: the object starts empty and
    // reports nothing.
    XmlObject attribute(patch, "kovra.rapidXML @redundant 1");
    EXPECT_EQ(attribute.serialized(), "");
    XmlObject number(patch, "kovra.rapidXML 5");
    EXPECT_EQ(number.serialized(), "");
    EXPECT_TRUE(errors().empty());
}

// A patch closed right after a save from the scheduler: the write waits on
// the main thread's queue when the object goes, and is carried out before.
TEST_F(XmlFiles, WritesQueuedFromAnotherThreadAreCarriedOutBeforeTheObjectGoes) {
    t_object* other = patch.create("kovra.rapidXML");
    patch.send(other, "load <saved/>");
    // Joined at once, so that all four messages have been sent before the checks. From this thread
    // the writes wait in the queue, while `createDocument` takes effect straight away.
    std::thread([&] {
        patch.send(other, "write first.xml");
        patch.send(other, "createDocument second");
        patch.send(other, "write second.xml");
        patch.send(other, "writeagain");
    }).join();
    // Nothing has been written yet, so the files found later come from freeing the object.
    EXPECT_FALSE(fs::exists(file("first.xml")));
    patch.free(other);
    // `first.xml` holds `<second/>`, although its `write` was sent while the document was
    // `<saved/>`: a queued write puts out the document as it is when it is carried out.
    EXPECT_EQ(readFile(file("first.xml")), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<second/>\n\n");
    EXPECT_EQ(readFile(file("second.xml")), readFile(file("first.xml")));
    EXPECT_TRUE(errors().empty());
}

TEST_F(XmlFiles, AReadQueuedFromAnotherThreadIsDroppedWithTheObject) {
    writeFile(file("in.xml"), "<r/>");
    t_object* other = patch.create("kovra.rapidXML");
    std::thread([&] { patch.send(other, "read in.xml"); }).join();
    patch.free(other);
    // Runs what is left in the queue after the object is gone; a read still bound to it would act
    // on freed memory.
    EXPECT_TRUE(patch.pumpUntilIdle());
    EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace kovra::test

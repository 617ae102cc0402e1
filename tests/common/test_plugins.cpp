// What every plug-in in the externals folder must be, read from its file.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kovra::test {
namespace {

std::vector<std::filesystem::path> plugIns() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(KOVRA_EXTERNALS_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".so") {
            found.push_back(entry.path());
        }
    }
    return found;
}

// The types of the file's program headers; empty when it is no 64-bit ELF file.
std::vector<Elf64_Word> segmentTypes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::string(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return {};
    }
    std::vector<Elf64_Word> types;
    for (Elf64_Half i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
            return {};
        }
        types.push_back(segment.p_type);
    }
    return types;
}

// Thread-local storage would give every thread that meets a plug-in a block
// of the loader's that outlives the plug-in; per-thread state lives under a
// thread key instead.
TEST(PlugIns, NoPlugInHasThreadLocalStorage) {
    const auto files = plugIns();
    EXPECT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto types = segmentTypes(file);
        ASSERT_FALSE(types.empty()) << "not a 64-bit ELF file with program headers";
        EXPECT_EQ(std::count(types.begin(), types.end(), static_cast<Elf64_Word>(PT_TLS)), 0);
    }
}

TEST(PlugIns, TheFolderHoldsThePackagesExternals) {
    const auto files = plugIns();
    for (const char* name : {"kovra.stream.so", "kovra.tcpClient.so", "kovra.tcpReceiver.so"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find_if(files.begin(), files.end(),
                               [&](const auto& f) { return f.filename() == name; }),
                  files.end());
    }
}

}  // namespace
}  // namespace kovra::test

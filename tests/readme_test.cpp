// The README's map of the tree against the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// The README's Architecture section, up to the next section.
std::string architecture() {
    const std::string readme = test::read_file(MY_SOCKET_SOURCE_DIR "/README.md");
    const size_t start = readme.find("\n## Architecture\n");
    if (start == std::string::npos) return "";
    return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

TEST(Readme, ArchitectureListsEveryFileOfTheLibraryAndTheTool) {
    const std::string section = architecture();
    ASSERT_NE(section, "") << "README.md has no Architecture section";
    const fs::path root = MY_SOCKET_SOURCE_DIR;
    int files = 0;
    for (const char* top : {"src", "tools"}) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name[0] == '.') continue;  // editor and lint settings
            const std::string path = fs::relative(entry.path(), root).string();
            ++files;
            EXPECT_NE(section.find("`" + path + "`"), std::string::npos) << path << " is not in the README's map";
        }
    }
    EXPECT_GT(files, 30);
}

}  // namespace

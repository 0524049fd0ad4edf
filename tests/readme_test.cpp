// The README's map of the tree against the tree, and its tables of
// figures against the code they measure (scripts/stale-benchmarks).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "support/cases.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// The README's Architecture section, up to the next section.
std::string architecture() {
    // The macro has to be a string literal, as it is joined to the file name at compile time.
    const std::string readme = test::read_file(MY_SOCKET_SOURCE_DIR "/README.md");
    const size_t start = readme.find("\n## Architecture\n");
    if (start == std::string::npos) return "";
    // The search starts one past start, or it would find this heading itself. With no later
    // heading find gives npos, and substr then stops at the end of the text.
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
            // The backticks are part of the search, so src/a.c is not taken as listed where the
            // map names only src/a.cpp.
            EXPECT_NE(section.find("`" + path + "`"), std::string::npos) << path << " is not in the README's map";
        }
    }
    // Guards against a walk that finds next to nothing and so passes without checking.
    EXPECT_GT(files, 30);
}

const std::string kStaleBenchmarks = MY_SOCKET_SOURCE_DIR "/scripts/stale-benchmarks";

TEST(Readme, EveryTableOfFiguresSaysWhereItWasMeasured) {
    const test::Finished r = test::run_program({kStaleBenchmarks, "--check-metadata"});
    EXPECT_EQ(r.output.err, "");
    std::smatch count;
    // ASSERT, as count[1] is read below. The pattern must match the whole output, so a table
    // without metadata fails here.
    ASSERT_TRUE(std::regex_match(r.output.out, count, std::regex("0 of ([0-9]+) tables without whole metadata\n")))
        << r.output.out;
    // A lower bound, so that a script that no longer finds the tables cannot pass with 0 of 0.
    EXPECT_GE(std::stoi(count[1]), 13) << "the README's and bench/results.md's marked tables";
    EXPECT_EQ(r.exit_code, 0);
}

// A git repository of the test's own with scripts/stale-benchmarks in it (and
// the form of a table's lines, from bench/) and two sources: commit 1 made
// both, commit 2 changed src/b.c alone.
class History {
public:
    // dir_ is declared before path_ and so exists when path_ is made from it.
    History() : path_(dir_.file("repo")) {
        for (const char* dir : {"/scripts", "/bench", "/src"}) std::filesystem::create_directories(path_ + dir);
        // The script runs from this copy, so it looks at this repository's history and not at the
        // real one.
        std::filesystem::copy_file(kStaleBenchmarks, path_ + "/scripts/stale-benchmarks");
        std::filesystem::copy_file(MY_SOCKET_SOURCE_DIR "/bench/measured.py", path_ + "/bench/measured.py");
        git({"init", "-q"});
        test::write_file(path_ + "/src/a.c", "int a;\n");
        test::write_file(path_ + "/src/b.c", "int b;\n");
        first_ = commit();
        test::write_file(path_ + "/src/b.c", "long b;\n");
        second_ = commit();
    }
    ~History() {
        // This body runs before dir_ is destroyed. The error_code form of remove_all reports a
        // failed removal without throwing, which in a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);  // .git holds directories in directories
    }
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    const std::string& path() const { return path_; }
    // text with @1 and @2 replaced by the short hashes of the two commits.
    std::string with_hashes(std::string text) const {
        // The hashes are hexadecimal, so they hold no $ that regex_replace would expand and no @2
        // for the next step to find.
        text = std::regex_replace(text, std::regex("@1"), first_);
        return std::regex_replace(text, std::regex("@2"), second_);
    }
    test::Finished git(std::vector<std::string> args) const {
        // -C and -c are options of git itself and must precede the subcommand. They give the
        // commits an identity and turn signing off, so the machine's own git settings need not
        // provide either.
        args.insert(args.begin(), {"/usr/bin/git", "-C", path_, "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                   "commit.gpgsign=false"});
        return test::run_program(args);
    }

private:
    std::string commit() const {
        EXPECT_EQ(git({"add", "-A"}).exit_code, 0);
        EXPECT_EQ(git({"commit", "-q", "-m", "sources"}).exit_code, 0);
        const std::string hash = git({"rev-parse", "--short", "HEAD"}).output.out;
        // The output ends in a newline, which would break the expected lines if it stayed in the
        // hash.
        return hash.substr(0, hash.find('\n'));
    }
    test::TempDir dir_;
    std::string path_;
    std::string first_;
    std::string second_;
};

// A marked table of figures, 8 lines, its metadata saying where it was measured.
std::string table(const std::string& name, const std::string& sources, const std::string& commit) {
    const std::string measured =
        "Measured at " + commit + " with `bench/" + name + "`, cores 0,1 (`taskset -c 0,1`), 2027-01-04.\n";
    const std::string figures = "\n| run | time |\n|---|---:|\n| 1 | 5 ns |\n";
    return "<!-- " + name + ": begin -->\n<!-- sources: " + sources + " -->\n" + measured + figures + "<!-- " + name +
           ": end -->\n";
}

// The expected exit code is 1 when a table is stale, else 0.
struct Tables : test::Case {
    std::string readme;  // @1 and @2: the commits of History
    std::string out;
    int exit_code;
};

class StaleBenchmarks : public ::testing::TestWithParam<Tables> {
protected:
    // One repository serves all the tests of a suite, since making it runs git several times.
    // googletest counts the TEST_P cases and the TEST_F tests as separate suites, so this pair
    // runs once for each.
    static void SetUpTestSuite() { history_ = new History(); }
    static void TearDownTestSuite() {
        delete history_;
        history_ = nullptr;
    }
    static History* history_;
};
History* StaleBenchmarks::history_ = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleBenchmarks,
    ::testing::Values(
        Tables{{"OneStaleOneFresh"},
               table("fresh", "src/a.c", "@1") + "\n" + table("stale", "src/b.c", "@1"),
               "README.md:10: stale: measured at @1, its sources last changed in @2\n1 of 2 tables stale\n",
               1},
        Tables{{"BothFresh"},
               table("first", "src/a.c", "@1") + table("second", "src/b.c", "@2"),
               "0 of 2 tables stale\n",
               0},
        Tables{{"GlobOfSources"},
               table("both", "src/*.c", "@1"),
               "README.md:1: both: measured at @1, its sources last changed in @2\n1 of 1 table stale\n",
               1},
        Tables{{"UnknownCommit"},
               table("untold", "src/a.c", "unknown"),
               "README.md:1: untold: measured at an unknown commit, its sources last changed in @1\n"
               "1 of 1 table stale\n",
               1},
        Tables{{"CommitNotInHistory"},
               table("elsewhere", "src/a.c", "0000000"),
               "README.md:1: elsewhere: measured at 0000000, which is not in the history of HEAD; its sources last "
               "changed in @1\n1 of 1 table stale\n",
               1},
        Tables{{"SourceThatIsNotThere"},
               table("gone", "src/gone.c", "@2"),
               "README.md:1: gone: its source src/gone.c matches no file\n1 of 1 table stale\n",
               1},
        Tables{{"NoMetadata"},
               "<!-- bare: begin -->\n| run | time |\n|---|---:|\n| 1 | 5 ns |\n<!-- bare: end -->\n",
               "README.md:1: bare: no line \"Measured at COMMIT with `COMMAND`, CORES, DATE.\"\n"
               "README.md:1: bare: no line \"<!-- sources: FILE_OR_GLOB ... -->\"\n1 of 1 table stale\n",
               1},
        Tables{{"FiguresOutsideMarkers"},
               "Text.\n\n| run | time |\n|---|---:|\n| 1 | 5 ns |\n",
               "README.md:3: a table of figures outside any <!-- NAME: begin --> marker\n1 of 1 table stale\n",
               1},
        Tables{{"WordsOutsideMarkers"}, "| option | what |\n|---|---|\n| -q | quiet |\n", "0 of 0 tables stale\n", 0}),
    test::CaseName());

// Run from elsewhere than the checkout: the script finds its own.
TEST_P(StaleBenchmarks, ListsEachStaleTableWithItsCommitAndTheSourcesLastChange) {
    // Overwritten by each case and not committed, so the history stays as it was built.
    test::write_file(history_->path() + "/README.md", history_->with_hashes(GetParam().readme));
    const test::Finished r = test::run_program({history_->path() + "/scripts/stale-benchmarks", "README.md"});
    EXPECT_EQ(r.output.out, history_->with_hashes(GetParam().out));
    EXPECT_EQ(r.output.err, "");
    EXPECT_EQ(r.exit_code, GetParam().exit_code);
}

TEST_F(StaleBenchmarks, SaysAShallowCloneCannotTell) {
    const std::string shallow = history_->path() + "/shallow";
    ASSERT_EQ(history_->git({"clone", "-q", "--depth", "1", "file://" + history_->path(), shallow}).exit_code, 0);
    const test::Finished r = test::run_program({shallow + "/scripts/stale-benchmarks", "README.md"});
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err,
              "stale-benchmarks: a shallow clone lacks the history that tells which tables are stale; "
              "git fetch --unshallow first\n");
    // 2 sets a refusal to judge apart from 1, stale tables found.
    EXPECT_EQ(r.exit_code, 2);
}

TEST_F(StaleBenchmarks, RefusesAnOptionItDoesNotKnow) {
    const test::Finished r = test::run_program({history_->path() + "/scripts/stale-benchmarks", "--fresh"});
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err,
              "usage: scripts/stale-benchmarks [--check-metadata] [FILE...]\n"
              "stale-benchmarks: error: unrecognized arguments: --fresh\n");
    EXPECT_EQ(r.exit_code, 2);
}

}  // namespace

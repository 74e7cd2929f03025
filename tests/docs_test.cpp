// Tests of the pages a user reads first: the README's length, and every run
// the README and doc/formats.md show (an indented "$ starhaul ..." line and
// the output below it) made again, in the order a reader meets them, on the
// demo's disc and a fresh cache, its output compared line for line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

constexpr size_t kMostReadmeWords = 1200;  // five minutes of reading

std::string sourceFile(const std::string& rel) { return std::string(TEST_SOURCE_DIR) + "/../" + rel; }

// Words as wc -w counts them: runs of characters between white space.
size_t wordCount(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string w; in >> w;) n++;
    return n;
}

TEST(Readme, ReadsInFiveMinutes) {
    const std::string readme = readFile(sourceFile("README.md"));
    EXPECT_LE(wordCount(readme), kMostReadmeWords);
    // CI runs the test command as the README gives it.
    EXPECT_NE(readme.find("\n    bash tools/install-deps.sh && cmake --workflow --preset dev\n"),
              std::string::npos);
    EXPECT_NE(readme.find("\n    cmake --workflow --preset demo\n"), std::string::npos);
}

// A run a page shows: the page and line, the command's words, the lines
// it prints ("..." standing for any lines).
struct Example {
    std::string where;
    std::vector<std::string> words;
    std::vector<std::string> output;
};

// The words of a command as the shell splits them: blanks part them, and
// single or double quotes keep blanks inside one. Returns false for a
// command the shell would not end (an open quote).
bool shellWords(const std::string& line, std::vector<std::string>* words) {
    std::string word;
    bool inWord = false;
    for (size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (c == ' ' || c == '\t') {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'' || c == '"') {
            const size_t end = line.find(c, k + 1);
            if (end == std::string::npos) return false;
            word += line.substr(k + 1, end - k - 1);
            inWord = true;
            k = end;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words->push_back(word);
    return true;
}

// The indented "$ " lines of a page (outside fenced blocks) and the indented
// lines after each.
std::vector<Example> examplesOf(const std::string& page) {
    std::vector<Example> found;
    const std::vector<std::string> text = lines(readFile(sourceFile(page)));
    bool fenced = false;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k].rfind("```", 0) == 0) fenced = !fenced;
        if (fenced || text[k].rfind("    $ ", 0) != 0) continue;
        Example e;
        e.where = page + ":" + std::to_string(k + 1);
        EXPECT_TRUE(shellWords(text[k].substr(6), &e.words)) << e.where << ": an open quote";
        for (size_t j = k + 1;
             j < text.size() && text[j].rfind("    ", 0) == 0 && text[j].rfind("    $ ", 0) != 0; ++j)
            e.output.push_back(text[j].substr(4));
        found.push_back(e);
    }
    return found;
}

// Whether got matches want line for line, a want line beginning "..."
// (after blanks) matching any run of lines (none included).
bool matches(const std::vector<std::string>& want, size_t w, const std::vector<std::string>& got, size_t g) {
    if (w == want.size()) return g == got.size();
    const size_t lead = want[w].find_first_not_of(' ');
    if (lead != std::string::npos && want[w].compare(lead, 3, "...") == 0) {
        for (size_t skip = g; skip <= got.size(); ++skip) {
            if (matches(want, w + 1, got, skip)) return true;
        }
        return false;
    }
    return g < got.size() && got[g] == want[w] && matches(want, w + 1, got, g + 1);
}

TEST(DocExamples, EveryShownRunPrintsWhatThePageShows) {
    TempDir demo;
    // The demo's disc, as tools/demo.sh writes it, and its empty cache.
    const RunResult gen = runProgram(
        gscgenPath(), {"gscgen", "--quiet", "--field", "5:35:17", "-5:23:28", "1.5", demo / "disc"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    makeDirs(demo / "cache");
    size_t runs = 0;
    for (const char* page : {"README.md", "doc/formats.md"}) {
        for (const Example& e : examplesOf(page)) {
            SCOPED_TRACE(e.where);
            ASSERT_FALSE(e.words.empty());
            // Another program's run (astropy, STILTS reading a table back)
            // shows no output of its own here.
            if (e.words[0] != "starhaul") {
                EXPECT_TRUE(e.output.empty()) << "the output of " << e.words[0] << " is not checked";
                continue;
            }
            RunOptions here;
            here.cwd = demo.path();
            const RunResult r =
                runStarhaul(std::vector<std::string>(e.words.begin() + 1, e.words.end()), here);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(matches(e.output, 0, lines(r.out), 0))
                << "the page shows:\n"
                << testing::PrintToString(e.output) << "\nthe run prints:\n"
                << r.out;
            runs++;
        }
    }
    EXPECT_GT(runs, 0u) << "no example found";
}

}  // namespace

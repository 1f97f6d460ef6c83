// Runs every fuzz target over its committed seed corpus and over the inputs of past findings, in
// the ordinary and the sanitizer builds: a finding that returns fails here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "FuzzTarget.h"

namespace {

std::map<std::string, FuzzEntry>& targets()
{
    static std::map<std::string, FuzzEntry> all;
    return all;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                files.push_back(folder + "/" + entry->d_name);
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, CorpusAndFindingsPass)
{
    const std::string name = GetParam();
    auto found = targets().find(name);
    ASSERT_NE(found, targets().end()) << "no fuzz target " << name;
    std::vector<std::string> files = filesIn(std::string(FUZZ_INPUT_DIR) + "/corpus/" + name);
    EXPECT_FALSE(files.empty()) << "the seed corpus of " << name << " is missing";
    for (const std::string& file : filesIn(std::string(FUZZ_INPUT_DIR) + "/regressions/" + name))
        files.push_back(file);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string input = bytes.str();
        // A failed property aborts the process with the file named on standard error.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        EXPECT_EQ(found->second(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay,
                         ::testing::Values("profile_read", "hex_decode", "parse_port", "command_line", "display_input",
                                           "mirror", "draw"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace

bool registerFuzzTarget(const char* name, FuzzEntry entry)
{
    targets()[name] = entry;
    return true;
}

// The fuzz targets' own seeds (fuzz/seeds/) and every input that ever failed one of
// them (fuzz/regressions/), run through the targets' code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs.hpp"

namespace {

namespace fs = std::filesystem;

// Gathers the stored inputs of one fuzz target from two directories and feeds the bytes of each
// file to that target's function. A std::logic_error from the function counts as a finding and
// becomes a test failure, after which the loop goes on to the next file. Both directories must
// exist for each target, since the directory iterator throws on a missing one.
std::vector<fs::path> inputs_of(const std::string& target) {
    std::vector<fs::path> files;
    for (const char* kind : {"seeds", "regressions"}) {
        const fs::path dir = fs::path(KESTROW_SOURCE_DIR) / "fuzz" / kind / target;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().filename() != "README.md") {
                files.push_back(entry.path());
            }
        }
    }
    // Directory order is unspecified, so sorting keeps the order of runs stable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_all(const std::string& target, const std::function<void(std::string_view)>& run) {
    const std::vector<fs::path> files = inputs_of(target);
    // With no inputs the loop would pass without testing anything.
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string input = contents(file);
        try {
            run(input);
        } catch (const std::logic_error& finding) {
            ADD_FAILURE() << finding.what();
        }
    }
}

TEST(FuzzInputs, ProtocolSeedsAndRegressions) {
    run_all("protocol", kestrow::fuzz::run_protocol_input);
}

TEST(FuzzInputs, LiteralSeedsAndRegressions) {
    run_all("literal", kestrow::fuzz::run_literal_input);
}

}  // namespace

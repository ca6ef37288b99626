/* The demonstration: two runs at once in one instance both succeed, every
 * step ends in its verdict, the statistics come under their heading, and
 * the verdict of the whole run is the last line. */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(Demo, TwoRunsAtOnceBothSucceedAndSayWhatEachStepShowed)
{
    const std::string inst = ts::sub_instance("demo");
    std::vector<std::unique_ptr<ts::Process>> runs;
    for (int i = 0; i < 2; i++)
        runs.push_back(std::make_unique<ts::Process>(std::vector<std::string>{MORVA0_DEMO},
                                                     ts::instance_env(inst),
                                                     ts::Process::OUT_ERR));
    for (auto &run : runs) {
        ts::Outcome o = run->finish();
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
            << o.status << "\n" << o.out << o.err;
        EXPECT_EQ(o.err, "");
        std::vector<std::string> lines = lines_of(o.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("demo: success", 0), 0u) << lines.back();

        /* each step: its heading, what it shows, and its verdict last */
        int steps = 0;
        bool in_step = false;
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string &l = lines[i];
            if (l.rfind("== Step ", 0) == 0) {
                EXPECT_FALSE(in_step) << "a step without a verdict before line " << i;
                in_step = true;
                steps++;
                ASSERT_LT(i + 1, lines.size());
                EXPECT_EQ(lines[i + 1].rfind("It shows that ", 0), 0u) << lines[i + 1];
            } else if (l.rfind("Verdict: ", 0) == 0) {
                EXPECT_TRUE(in_step) << l;
                EXPECT_EQ(l, "Verdict: passed");
                in_step = false;
                EXPECT_TRUE(i + 1 == lines.size() || lines[i + 1].empty()) << lines[i + 1];
            }
        }
        EXPECT_FALSE(in_step);
        EXPECT_GE(steps, 4);
        for (const char *subsystem : {"kernel objects", "record locks", "positional I/O",
                                      "select and poll", "Statistics of the library's shared "
                                                         "memory (print_stats)"})
            EXPECT_NE(o.out.find(subsystem), std::string::npos) << subsystem;
        size_t stats = o.out.find("== Statistics");
        ASSERT_NE(stats, std::string::npos);
        EXPECT_NE(o.out.find("Heap size used now:", stats), std::string::npos);
        /* OS/2 return codes appear by name, never as a bare number */
        EXPECT_EQ(o.out.find("failed with"), std::string::npos) << o.out;
    }
}

} // namespace

// orb-fetch as vendors and scripts run it: the result line on stdout, and after a failure one
// line on stderr that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace {

TEST(OrbFetch, AFailureSaysWhyOnStderr) {
    orb::test::TempTree tree;
    orb::test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/there.bin","size":1000,"seed":3}]})"))
        << sim.error();
    const auto missing = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", sim.Url("/p/missing.bin"), tree.Path("out")},
                                            tree.root());
    EXPECT_EQ(missing.code, 5);
    EXPECT_EQ(missing.out, "result=5 path= md5=\n");
    EXPECT_NE(missing.err.find("orb-fetch: result 5: the download host did not answer usably; first error of the last try: "),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("response code=[404]"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << "one line: " << missing.err;

    const auto good = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", sim.Url("/p/there.bin"), tree.Path("out"),
                                          sim.Package("/p/there.bin").md5},
                                         tree.root());
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.err, "");
}

// What orb-fetch says about input it cannot use, before any download starts.
TEST(OrbFetch, BadInputIsNamed) {
    orb::test::TempTree tree;
    tree.Write("a-file", "x");
    const std::string url = "http://127.0.0.1:9/p.bin";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // part of stderr
    } cases[] = {
        {{}, 2, "URL and SAVE_FOLDER are needed"},
        {{"-n", "0", url, tree.Path("out")}, 2, "connections must be 1-63"},
        {{"-n"}, 2, "missing number after --connections"},
        {{"--bogus", url, tree.Path("out")}, 2, "unknown option --bogus"},
        {{url, ""}, 2, "SAVE_FOLDER is empty"},
        {{url, tree.Path("a-file/sub")}, 1, "the save folder " + tree.Path("a-file/sub") + " cannot be made"},
        {{url, tree.Path("a-file")}, 1, "the save folder " + tree.Path("a-file") + " is not writable: Not a directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ORB_TOOL_ORB_FETCH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = orb::test::RunTool(argv, tree.root());
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out.find("result="), std::string::npos) << "nothing was started: " << r.out;
    }
}

// The table of result codes the vendor's guide carries comes from the engine's own table.
TEST(OrbFetch, ResultCodesTable) {
    orb::test::TempTree tree;
    const auto r = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "--result-codes"}, tree.root());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("| code | name | meaning |\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("| 11 | `kTaskMd5Mismatch` | the file matched none of the digests |\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("| 9 | `kTaskFileFailed` |"), std::string::npos) << r.out;
}

}  // namespace

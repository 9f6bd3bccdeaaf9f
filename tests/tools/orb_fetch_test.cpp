// orb-fetch as vendors and scripts run it: the result line on stdout, and after a failure one
// line on stderr that says why.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace

// orb-fetch as vendors and scripts run it: the result line on stdout, and after a failure one
// line on stderr that says why.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace {

TEST(OrbFetch, AFailureSaysWhyOnStderr) {
    orb::test::TempTree tree;
    orb::test::VendorSim sim;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; sim.Url then
    // builds addresses with the port in use.
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/there.bin","size":1000,"seed":3}]})"))
        << sim.error();
    // The path is not among the packages, so the server answers 404. The tool reports that as
    // result 5, and uses the same number as its exit code.
    const auto missing = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", sim.Url("/p/missing.bin"), tree.Path("out")},
                                            tree.root());
    EXPECT_EQ(missing.code, 5);
    EXPECT_EQ(missing.out, "result=5 path= md5=\n");
    EXPECT_NE(missing.err.find("orb-fetch: result 5: the download host did not answer usably; first error of the last try: "),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("response code=[404]"), std::string::npos) << missing.err;
    // The first newline being the last character proves that there is exactly one line. Empty text
    // would also pass, because size() - 1 wraps round to npos, so this relies on the checks above
    // having found the message.
    EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << "one line: " << missing.err;

    // With the right MD5 given, a quiet success leaves stderr completely empty, which lets scripts
    // treat text there as a failure.
    const auto good = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", sim.Url("/p/there.bin"), tree.Path("out"),
                                          sim.Package("/p/there.bin").md5},
                                         tree.root());
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.err, "");
}

// A host that sends nothing, or a head that trickles and never ends: the task ends on its own
// at the stall deadline with its own code, not after every try of every attempt.
TEST(OrbFetch, AHostThatSendsNoDataEndsTheTaskAtTheStallDeadline) {
    orb::test::TempTree tree;
    // The empty text makes a server that accepts and stays silent. The other one sends a byte
    // every 200 ms: its first two header lines alone are 41 bytes, or 8.2 seconds, far beyond the
    // 2-second deadline. The tool must therefore not count trickling header bytes as progress.
    for (const char* trickle : {"", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        // One byte every 200 ms of the text (the start of a head that never ends), then
        // nothing until the end.
        const std::string text = trickle;
        // The handler needs the server it belongs to, which does not exist yet when the lambda is
        // written. It captures this pointer by reference, and the pointer is set before the tool
        // learns the port, so it is valid when the tool connects.
        orb::test::LoopbackServer* self = nullptr;
        orb::test::LoopbackServer quiet([&self, text](int fd) {
            for (std::size_t i = 0; i < text.size() && !self->stopping(); ++i) {
                // Without MSG_NOSIGNAL, sending to a tool that has already given up could raise
                // SIGPIPE and kill the test process. With it the send fails and the loop ends.
                if (::send(fd, &text[i], 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            while (!self->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::close(fd);
        });
        self = &quiet;
        const std::string url = "http://127.0.0.1:" + std::to_string(quiet.port()) + "/p/quiet.bin";
        const auto r = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", "--stall-timeout", "2", url, tree.Path("out")},
                                          tree.root());
        EXPECT_EQ(r.code, 23) << r.out << r.err;
        EXPECT_EQ(r.out, "result=23 path= md5=\n");
        EXPECT_NE(r.err.find("orb-fetch: result 23: no data from the download host"), std::string::npos) << r.err;
    }
}

TEST(OrbFetch, ProxyAuthenticationIsNamedOnStderr) {
    orb::test::TempTree tree;
    orb::test::ProxyServer proxy;
    // Where the proxy cannot be started the test is skipped, not failed, since that says nothing
    // about orb-fetch.
    if (!proxy.Start(orb::test::ProxyServer::Kind::kHttp, tree.Path("proxy"), "alice", "s3cret"))
        GTEST_SKIP() << proxy.error();
    orb::test::VendorSim sim;
    ASSERT_TRUE(sim.Start(R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
                          R"("packages":[{"path":"/p/there.bin","size":300000,"seed":3}]})"))
        << sim.error();
    // Url(false) is the form of the address that the proxy turns away; the default form used
    // further down gets through with the same proxy and package.
    const auto refused = orb::test::RunTool(
        {ORB_TOOL_ORB_FETCH, "-q", "--proxy", proxy.Url(false), sim.Url("/p/there.bin"), tree.Path("out")}, tree.root());
    EXPECT_EQ(refused.code, 22);
    EXPECT_NE(refused.err.find("orb-fetch: result 22: proxy authentication failed"), std::string::npos) << refused.err;
    // An empty journal proves that the refused request did not reach the download host, so the
    // tool did not fall back to a direct connection.
    EXPECT_TRUE(sim.Journal("package").empty());

    const auto through = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "-q", "--proxy", proxy.Url(), sim.Url("/p/there.bin"),
                                             tree.Path("out"), sim.Package("/p/there.bin").md5},
                                            tree.root());
    EXPECT_EQ(through.code, 0) << through.err;
    // This has to be an ASSERT, because front() on an empty journal would be undefined behaviour.
    ASSERT_FALSE(sim.Journal("package").empty());
    // A proxy adds the Via header, so its presence shows that the download really passed through
    // and did not go direct.
    EXPECT_NE(sim.Journal("package").front().Header("Via"), "");
}

// What orb-fetch says about input it cannot use, before any download starts.
TEST(OrbFetch, BadInputIsNamed) {
    orb::test::TempTree tree;
    tree.Write("a-file", "x");
    // Nothing needs to listen here, as these cases must fail before a connection is tried.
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
        {{"--proxy", "ftp://gate", url, tree.Path("out")}, 2, "--proxy takes"},
        {{"--max-speed", "fast", url, tree.Path("out")}, 2, "--max-speed takes"},
        {{"--stall-timeout", "0", url, tree.Path("out")}, 2, "--stall-timeout takes"},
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
        // The result line belongs to a task that ran, so a script that finds none knows that no
        // download was started.
        EXPECT_EQ(r.out.find("result="), std::string::npos) << "nothing was started: " << r.out;
    }
}

// The table of result codes the vendor's guide carries comes from the engine's own table.
TEST(OrbFetch, ResultCodesTable) {
    orb::test::TempTree tree;
    const auto r = orb::test::RunTool({ORB_TOOL_ORB_FETCH, "--result-codes"}, tree.root());
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the table header and has no text before it.
    EXPECT_EQ(r.out.rfind("| code | name | meaning |\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("| 11 | `kTaskMd5Mismatch` | the file matched none of the digests |\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("| 9 | `kTaskFileFailed` |"), std::string::npos) << r.out;
}

}  // namespace

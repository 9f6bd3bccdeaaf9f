#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "platform/footer.h"
#include "platform/resources.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"


namespace {

namespace fs = std::filesystem;
using orb::platform::Resources;

using Result = orb::test::ToolResult;

// Runs the tool with the arguments; what it prints is captured in the tree.
Result RunBrand(const orb::test::TempTree& tree, const std::vector<std::string>& args) {
    // The program path comes from a macro set by the build and has to be the first element,
    // because RunTool receives the whole command line as one list.
    std::vector<std::string> all{ORB_TOOL_ORB_BRAND};
    all.insert(all.end(), args.begin(), args.end());
    return orb::test::RunTool(all, tree.root());
}

const char kProductXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Product>\n  <ProductBrand>Kestrelvane</ProductBrand>\n"
    "  <ProductName>Kestrelvane Branded</ProductName>\n  <ProductID>4321</ProductID>\n</Product>\n";
const char kSettingsXml[] = "<settings><platform_api_base>http://127.0.0.1:1/</platform_api_base></settings>";
const char kLangXml[] = "<Lang><item name=\"title\">Branded</item></Lang>";
// The eight signature bytes are followed by plain text, not by real PNG chunks. A product with
// these pictures still brands with exit 0, so a picture whose size cannot be read is no error. The
// tails differ between kPng and kIcon so that a test notices if the background and the icon are
// swapped.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";
const std::string kIcon = std::string("\x89PNG\r\n\x1a\n", 8) + "icon bytes";

class OrbBrandTest : public ::testing::Test {
protected:
    // The order matters: /bin/true is copied first, then read back and rewritten with the marker
    // at its end. The ELF header stays at the front, so the base passes both the program check and
    // the generic installer check that BaseThatIsNoInstallerIsRefused exercises.
    void SetUp() override {
        Resources::Reset();
        base_ = tree_.Path("kvorb");
        fs::copy_file("/bin/true", base_);
        // A small program that carries what marks the generic installer (its log's name).
        tree_.Write("kvorb", tree_.Read("kvorb") + "kvORB.log");
        // The folder for the output is created but the output file is not. Tests can therefore
        // take the existence of out_ as proof that the tool wrote something, and a missing folder
        // does not cause an unrelated error.
        out_ = tree_.Path("out/branded");
        fs::create_directories(tree_.Path("out"));
        fs::create_directories(tree_.Path("product"));
    }
    // A bundle loaded by one test would otherwise stay findable in the next one, which runs in the
    // same process when the whole binary is run.
    void TearDown() override { Resources::Reset(); }

    // Rewrites the complete set of product files, so it also repairs a folder that an earlier loop
    // round has damaged. The zip is kept in skin_ because the test compares the embedded resource
    // with exactly these bytes; if building it fails, an empty skin.zip is written and the
    // branding test fails.
    void WriteFullProduct() {
        tree_.Write("product/product.xml", kProductXml);
        tree_.Write("product/settings.xml", kSettingsXml);
        tree_.Write("product/lang.xml", kLangXml);
        skin_ = orb::platform::BuildBundleZip({{"skin.xml", "<Window/>"}, {"btn_normal.png", kPng}}).value_or("");
        tree_.Write("product/skin.zip", skin_);
        tree_.Write("product/background.png", kPng);
        tree_.Write("product/icon.png", kIcon);
    }

    Result Brand() { return RunBrand(tree_, {"--base", base_, "--product", tree_.Path("product"), "--out", out_}); }

    orb::test::TempTree tree_;
    std::string base_, out_, skin_;
};

// Turns an absent resource into a visible marker, so a comparison fails with a readable message
// instead of dereferencing an empty optional. An embedded but empty resource gives "" and stays
// distinguishable from an absent one.
std::string Text(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("<absent>"); }

TEST_F(OrbBrandTest, BrandsACopyWithEveryProductFile) {
    WriteFullProduct();
    orb::platform::Footer footer;
    footer.version[0] = 1;
    footer.version[1] = 2;
    footer.version[2] = 3;
    footer.version[3] = 4;
    footer.signature = "old signature";
    tree_.Write("kvorb", tree_.Read("kvorb") + orb::platform::EncodeFooter(footer));

    Result r = Brand();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Resources::LoadAppendedBundle(out_));
    // Each product file has a fixed resource type and number, and this is the mapping a reader of
    // the bundle depends on. Changing a number in the tool breaks these lookups even though
    // branding itself still succeeds.
    EXPECT_EQ(Text(Resources::Find("XML", 106)), kProductXml);
    EXPECT_EQ(Text(Resources::Find("XML", 200)), kSettingsXml);
    EXPECT_EQ(Text(Resources::Find("XML", 131)), kLangXml);
    EXPECT_EQ(Text(Resources::Find("ZIPRES", 133)), skin_);
    EXPECT_EQ(Text(Resources::Find("PNG", 136)), kPng);
    EXPECT_EQ(Text(Resources::Find("ICON", 101)), kIcon);

    auto carried = orb::platform::ReadFooter(out_);
    ASSERT_TRUE(carried);
    EXPECT_EQ(orb::platform::FooterVersionText(out_).value_or(""), "1.2.3.4");
    EXPECT_TRUE(carried->signature.empty());
    // Since the signature was dropped, the output of a successful run has to point the user to
    // orb-sign.
    EXPECT_NE(r.out.find("orb-sign"), std::string::npos);
}

TEST_F(OrbBrandTest, OnlyTheProductDescriptionIsRequired) {
    tree_.Write("product/product.xml", kProductXml);
    Result r = Brand();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Resources::LoadAppendedBundle(out_));
    EXPECT_EQ(Text(Resources::Find("XML", 106)), kProductXml);
    // A product file that is left out must give no resource at all, not an empty one.
    EXPECT_FALSE(Resources::Find("XML", 200));
    EXPECT_FALSE(Resources::Find("ZIPRES", 133));
    EXPECT_FALSE(orb::platform::ReadFooter(out_));  // the base had none
}

TEST_F(OrbBrandTest, BadProductFoldersAreErrors) {
    struct Case {
        const char* name;
        const char* file;      // written into a full product folder ("" to write nothing)
        std::string bytes;     // its contents; "-" removes the file
        const char* message;   // part of the error text
    };
    // "-" removes the file, while an empty string leaves a file of zero bytes, so a missing and an
    // empty product.xml are separate cases with separate messages. Element names are
    // case-sensitive: <Settings/> is refused where <settings> is expected.
    const Case cases[] = {
        {"product.xml missing", "product.xml", "-", "product.xml: missing"},
        {"product.xml malformed", "product.xml", "<Product><ProductName>x</Product>", "not well-formed"},
        {"product.xml wrong root", "product.xml", "<Products/>", "expected <Product>"},
        {"product.xml empty", "product.xml", "", "empty"},
        {"settings.xml wrong root", "settings.xml", "<Settings/>", "expected <settings>"},
        {"lang.xml malformed", "lang.xml", "<Lang>", "lang.xml"},
        {"skin.zip not a zip", "skin.zip", "PK but not really", "not a zip"},
        {"background.png not a PNG", "background.png", "GIF89a", "not a PNG"},
        {"icon.png empty", "icon.png", "", "icon.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the file that the previous round broke or removed, so that a round fails for
        // its own reason and not for an older one.
        WriteFullProduct();
        if (c.bytes == "-")
            fs::remove(tree_.Path(std::string("product/") + c.file));
        else
            tree_.Write(std::string("product/") + c.file, c.bytes);
        Result r = Brand();
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out_));
        // Looking at the folder as well as at out_ also catches a partial or temporary file left
        // under another name.
        EXPECT_TRUE(fs::is_empty(tree_.Path("out")));
    }
}

// Builds the start of a PNG that states the given size: signature, IHDR chunk length 13, chunk
// type, then width and height with the high byte first. For example 800 is 0x320 and becomes the
// bytes 00 00 03 20.
std::string Png(unsigned w, unsigned h) {
    // The length 16 must be given because the literal holds zero bytes, at which a plain
    // conversion from a C string would stop: 8 signature bytes, 4 of length and 4 of type.
    std::string ihdr("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (unsigned v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>((v >> shift) & 0xFF));
    return ihdr + "rest";
}

// The defaults give a valid product, so a caller spoils one field and leaves the others good. The
// extra text goes inside <Product>, after the ProductID.
std::string ProductWith(const std::string& extra, const std::string& id = "4321", const std::string& name = "Kestrelvane Branded") {
    return "<Product><ProductBrand>Kestrelvane</ProductBrand><ProductName>" + name + "</ProductName><ProductID>" + id +
           "</ProductID>" + extra + "</Product>";
}

// The fields orb-brand brands: each bad value is an error that names the field and the cause,
// and nothing is written.
TEST_F(OrbBrandTest, BadBrandedFieldsAreNamed) {
    struct Case {
        std::string product;
        const char* message;
    };
    // The expected Russian name starts with a Latin P before the escaped Cyrillic letters, so it
    // looks like the input but differs in its bytes. The newline right after the Klingon message
    // shows that no suggestion is added when nothing in the table is close.
    const Case cases[] = {
        {"<Product/>", "ProductName is empty"},
        {ProductWith("", "4321", ""), "ProductName is empty"},
        {ProductWith("", "4321", "Kestrelvane/Other"), "ProductName holds a \"/\""},
        {ProductWith("", "abc"), "ProductID \"abc\" is not a decimal number"},
        {ProductWith("", ""), "ProductID is empty"},
        {ProductWith("<ServerHost>kestrelvane.test/api/</ServerHost>"), "ServerHost \"kestrelvane.test/api/\" is not an http"},
        {ProductWith("<Downurl><Url_Down>ftp://x/p</Url_Down></Downurl>"), "Downurl/Url_Down \"ftp://x/p\""},
        {ProductWith("<Languages>English,Русский</Languages>"),
         "\"Русский\" is not in the language table (did you mean \"P\u0443\u0441\u0441\u043a\u0438\u0439\", as the table writes it?)"},
        {ProductWith("<Languages>Deutch</Languages>"), "did you mean \"Deutsch\""},
        {ProductWith("<Languages>Klingon</Languages>"), "\"Klingon\" is not in the language table\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        tree_.Write("product/product.xml", c.product);
        Result r = Brand();
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out_));
    }
}

// Warnings name what would go wrong in the field but still write the copy.
TEST_F(OrbBrandTest, WarningsStillBrand) {
    struct Case {
        const char* file;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"setting.xml", "<settings/>", "setting.xml: not a file orb-brand knows, left out of the installer (did you mean settings.xml?)"},
        {"notes.txt", "x", "notes.txt: not a file orb-brand knows"},
        {"settings.xml", "<settings><analytics_host_primary>127.0.0.1</analytics_host_primary></settings>",
         "analytics_host_primary \"127.0.0.1\": the analytics address is a loopback address"},
        {"settings.xml", "<settings><api_host_primary>http://localhost:8080</api_host_primary></settings>",
         "api_host_primary \"http://localhost:8080\": the web API address is a loopback"},
        {"settings.xml", "<settings><httpdns_secondary>[::1]:443</httpdns_secondary></settings>", "the HTTP DNS address is a loopback"},
        {"settings.xml", "<settings><platform_api_base>https://127.8.0.1/</platform_api_base></settings>", "the track report address"},
        {"background.png", Png(800, 600), "background.png: the picture is 800 x 600, the window draws it at 600 x 400"},
        {"background@2x.png", Png(600, 400), "the window draws it at 1200 x 800"},
        {"icon.png", Png(64, 32), "the icon is 64 x 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Files such as setting.xml from earlier rounds would go on producing their own warnings,
        // so the folder is built anew.
        fs::remove_all(tree_.Path("product"));
        tree_.Write("product/product.xml", kProductXml);
        // A good settings.xml goes in first, so that the warning about a missing one does not
        // appear. The case file is written afterwards and replaces it when it has the same name.
        tree_.Write("product/settings.xml", "<settings><platform_api_base>https://api.kestrelvane.test/</platform_api_base></settings>");
        tree_.Write(std::string("product/") + c.file, c.bytes);
        // Without this, a copy from the previous round would satisfy the existence check below.
        fs::remove(out_);
        Result r = Brand();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("orb-brand: warning: ")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(out_));
    }
    // Public addresses give no loopback warning; no settings.xml says the generic ones apply.
    fs::remove_all(tree_.Path("product"));
    tree_.Write("product/product.xml", kProductXml);
    // The second host begins with "127." but is a name, not an address, so a check on the prefix
    // alone would warn wrongly. The error output has to be exactly empty here.
    tree_.Write("product/settings.xml", "<settings><analytics_host_primary>sa.kestrelvane.test</analytics_host_primary>"
                                        "<platform_api_base>https://127.example.test/</platform_api_base></settings>");
    Result clean = Brand();
    EXPECT_EQ(clean.code, 0);
    EXPECT_EQ(clean.err, "");
    fs::remove(tree_.Path("product/settings.xml"));
    Result generic = Brand();
    EXPECT_NE(generic.err.find("no settings.xml: the installer keeps the generic settings"), std::string::npos) << generic.err;
}

TEST_F(OrbBrandTest, BaseThatIsNoInstallerIsRefused) {
    tree_.Write("product/product.xml", kProductXml);
    tree_.Write("README", "# not a program\n");
    // This copy lacks the marker that SetUp appends, so it is a real ELF program that still must
    // not be accepted as a base.
    fs::copy_file("/bin/true", tree_.Path("other-program"));
    const std::pair<std::string, const char*> cases[] = {
        {tree_.Path("README"), "is not a program (no ELF header)"},
        {tree_.Path("other-program"), "is a program, but not the generic installer kvorb"},
        {tree_.Path("absent"), "missing or not a file"},
    };
    for (const auto& [base, message] : cases) {
        Result r = RunBrand(tree_, {"--base", base, "--product", tree_.Path("product"), "--out", out_});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("--base " + base), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    Result folder = RunBrand(tree_, {"--base", base_, "--product", tree_.Path("product"), "--out", tree_.Path("no/such/out")});
    EXPECT_NE(folder.err.find("does not exist"), std::string::npos) << folder.err;
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(OrbBrandTest, MissingBaseOrOutputFolderAreErrors) {
    WriteFullProduct();
    std::string product = tree_.Path("product");
    EXPECT_EQ(RunBrand(tree_, {"--base", tree_.Path("absent"), "--product", product, "--out", out_}).code, 1);
    EXPECT_EQ(RunBrand(tree_, {"--base", base_, "--product", tree_.Path("nofolder"), "--out", out_}).code, 1);
    EXPECT_EQ(RunBrand(tree_, {"--base", base_, "--product", product, "--out", tree_.Path("no/such/out")}).code, 1);
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(OrbBrandTest, UsageErrors) {
    std::string product = tree_.Path("product");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--base", base_, "--product", product},
        {"--base", base_, "--product", product, "--out"},
        {"--base", base_, "--product", product, "--out", out_, "--sign"},
        {"stray"},
    };
    for (const auto& args : cases) {
        Result r = RunBrand(tree_, args);
        // The argument count identifies the failing case, because the five lists have different
        // lengths: 0, 4, 5, 7 and 1.
        EXPECT_EQ(r.code, 2) << args.size();
        EXPECT_NE(r.err.find("usage: orb-brand"), std::string::npos);
    }
    // Help that was asked for goes to stdout with exit 0, while the same usage text after a
    // mistake goes to stderr with exit 2.
    Result help = RunBrand(tree_, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: orb-brand"), std::string::npos);
    EXPECT_FALSE(fs::exists(out_));
}

}  // namespace

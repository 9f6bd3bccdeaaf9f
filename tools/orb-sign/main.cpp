// orb-sign: writes the ORB footer (file version and signature) of a package or installer, or
// checks its signature.
//
//   orb-sign --key <private.pem> [--version a.b.c.d] <file>
//   orb-sign --verify [--keys k1.pem,k2.pem] [--settings settings.xml] <file>
//
// Exit codes: 0 signed / verified, 1 not signed / not verified, 2 usage.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/files.h"
#include "platform/footer.h"
#include "platform/signature.h"
#include "resources/compiled_resources.h"
#include "tools/orb-sign/key_check.h"

namespace {

const char kUsage[] =
    "usage: orb-sign --key <private.pem> [--version a.b.c.d] <file>\n"
    "       orb-sign --verify [--keys k1.pem,k2.pem] [--settings settings.xml] <file>\n"
    "\n"
    "Without --verify, signs the file in place: the ORB footer at its end is written anew with\n"
    "the ECDSA P-256 signature (SHA-256) of every byte before it. The version is the one given,\n"
    "else the one the footer already holds, else 0.0.0.0. The key is an unencrypted PEM file.\n"
    "\n"
    "With --verify, checks the signature against the public keys (PEM files) given with --keys,\n"
    "else against the build setting trusted_public_keys (of --settings when given, else of this\n"
    "build), and prints the file version.\n"
    "\n"
    "Exit codes: 0 signed or verified, 1 failed or not verified, 2 usage.\n";

// A null problem means that help was asked for: the text goes to stdout with status 0. Otherwise
// it goes to stderr with status 2.
int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "orb-sign: %s\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    return problem ? 2 : 0;
}

std::vector<std::string> SplitKeys(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each round moves start past a comma, or past the end when there is none left, which ends the
    // loop. " a.pem, ,b.pem" gives "a.pem" and "b.pem".
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(start, comma - start);
        std::size_t b = piece.find_first_not_of(" \t");
        std::size_t e = piece.find_last_not_of(" \t");
        // A blank piece has no first character to find and is dropped, so doubled or trailing
        // commas do no harm.
        if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
        start = comma + 1;
    }
    return out;
}

// The optionals keep "not given" apart from "given but empty": an empty --keys does not fall back
// to the settings but ends with the message that there is no key.
struct Options {
    bool verify = false;
    std::optional<std::string> key;
    std::optional<std::string> version;
    std::optional<std::string> keys;
    std::optional<std::string> settings;
    std::string file;
};

// Settles the keys first, then looks at the file, its footer and last the signature, so each
// failure gets its own message before the general "not verified".
int Verify(const Options& o) {
    std::vector<std::string> keys;
    if (o.keys) {
        keys = SplitKeys(*o.keys);
    } else {
        if (o.settings) {
            auto text = orb::platform::ReadFile(*o.settings);
            if (!text || !orb::Settings::LoadFromXml(*text)) {
                std::fprintf(stderr, "orb-sign: cannot read settings from %s\n", o.settings->c_str());
                return 1;
            }
        } else {
            // Settings must be filled from one of the two sources before GetList below reads the
            // list.
            orb::InstallCompiledResources();
        }
        keys = orb::Settings::GetList("trusted_public_keys");
    }
    if (keys.empty()) {
        std::fprintf(stderr, "orb-sign: no public key to verify against (%s)\n",
                     o.settings ? "the settings' trusted_public_keys is empty" : "give --keys or --settings");
        return 1;
    }
    // One unfit key stops the run even if another in the list would match. Otherwise a broken key
    // file could show up as a signature that doesn't verify.
    for (const std::string& key : keys) {
        if (const std::string problem = orb::sign::PublicKeyProblem(key); !problem.empty()) {
            std::fprintf(stderr, "orb-sign: key %s %s\n", key.c_str(), problem.c_str());
            return 1;
        }
    }
    if (!orb::platform::PathExists(o.file)) {
        std::fprintf(stderr, "orb-sign: %s: no such file\n", o.file.c_str());
        return 1;
    }
    const std::optional<orb::platform::Footer> footer = orb::platform::ReadFooter(o.file);
    if (!footer) {
        std::printf("%s: not signed (no ORB footer; sign it with orb-sign --key)\n", o.file.c_str());
        return 1;
    }
    // A footer can carry a version alone, so finding one does not yet mean that the file is
    // signed.
    if (footer->signature.empty()) {
        std::printf("%s: not signed (its ORB footer holds a version but no signature; sign it with orb-sign --key)\n",
                    o.file.c_str());
        return 1;
    }
    if (!orb::platform::VerifyFileSignature(o.file, keys)) {
        std::printf("%s: signature not verified: the file changed after signing, or was signed with a key not given\n",
                    o.file.c_str());
        return 1;
    }
    // Read only after the signature has passed, so no version is printed for a file that failed. A
    // dash stands in when none can be read.
    auto version = orb::platform::FooterVersionText(o.file);
    std::printf("%s: signature verified, version %s\n", o.file.c_str(), version ? version->c_str() : "-");
    return 0;
}

int Sign(const Options& o) {
    // Stays empty without --version, which leaves the choice of version to SignFile.
    std::optional<orb::platform::FileVersion> version;
    if (o.version) {
        version = orb::platform::ParseFileVersion(*o.version);
        // A malformed version is a usage error with status 2, found before the key is read or the
        // file touched.
        if (!version) return Usage("--version takes four numbers of 0 to 65535, such as 1.2.3.4");
    }
    // The key can be dereferenced because main calls Sign only when --key was given. Checking it
    // first gives a clear reason before SignFile starts on the file.
    if (const std::string problem = orb::sign::PrivateKeyProblem(*o.key); !problem.empty()) {
        std::fprintf(stderr, "orb-sign: --key %s %s\n", o.key->c_str(), problem.c_str());
        return 1;
    }
    std::string error;
    if (!orb::platform::SignFile(o.file, *o.key, version, &error)) {
        std::fprintf(stderr, "orb-sign: %s\n", error.c_str());
        return 1;
    }
    // Read back from the file, so the line shows the version it now holds even when none was
    // given.
    auto text = orb::platform::FooterVersionText(o.file);
    std::printf("%s: signed, version %s\n", o.file.c_str(), text ? text->c_str() : "-");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and steps i past it, whatever it looks like: in
        // "--key --verify f" the key path is "--verify". Returns false when nothing follows.
        auto value = [&](std::optional<std::string>& slot) {
            if (i + 1 >= argc) return false;
            slot = argv[++i];
            return true;
        };
        // Ends at once, so arguments after it are not looked at.
        if (a == "--help" || a == "-h") return Usage(nullptr);
        if (a == "--verify") {
            o.verify = true;
        } else if (a == "--key") {
            if (!value(o.key)) return Usage("--key needs a file");
        } else if (a == "--version") {
            if (!value(o.version)) return Usage("--version needs a value");
        } else if (a == "--keys") {
            if (!value(o.keys)) return Usage("--keys needs a list of files");
        } else if (a == "--settings") {
            if (!value(o.settings)) return Usage("--settings needs a file");
        } else if (a == "--") {
            // Uses up the rest of the arguments with the same i, which ends the outer loop as
            // well. This is how a file whose name starts with a dash can be given.
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else {
            // A lone "-" also lands here, as a file name and not as standard input.
            files.push_back(a);
        }
    }
    if (files.size() != 1) return Usage("give exactly one file");
    o.file = files.front();
    if (o.verify) {
        // Options of the other mode are refused instead of ignored, so that a mixed-up command
        // line doesn't quietly do something else.
        if (o.key || o.version) return Usage("--key and --version are for signing, not with --verify");
        return Verify(o);
    }
    if (o.keys || o.settings) return Usage("--keys and --settings are for --verify");
    if (!o.key) return Usage("signing needs --key");
    return Sign(o);
}

/*
 * Turns records into groups of Key/Value text pairs and back, driven by one table per record type.
 * Each table maps a key to a getter and a setter built from a pointer to member, so Write and Read
 * share a single list of fields and cannot drift apart. Write walks the whole table; Read looks up
 * each key it receives and stops at the first fault. The MirrorOf and ReadMirror overloads only
 * pair a record type with its table.
 */
#include "install/orb_channel_mirror.h"

#include <charconv>
#include <functional>
#include <map>

namespace orb::channel {
namespace {

// One member of a record as text, both ways.
template <typename R>
struct Member {
    // The getter gives the member's value as text; the setter parses such text into the member and
    // returns false when it refuses the value, which makes Read fail for the whole group.
    std::function<std::string(const R&)> get;
    std::function<bool(R&, const std::string&)> set;
};

// Strings travel unchanged, so this setter accepts any value, the empty one included.
template <typename R>
Member<R> Text(std::string R::*m) {
    return {[m](const R& r) { return r.*m; }, [m](R& r, const std::string& v) { r.*m = v; return true; }};
}

// Numbers travel as decimal text by way of long long, and the casts on both sides let T be an enum
// as well as an integer type. A value of -5 is written as "-5" and read back as -5.
template <typename R, typename T>
Member<R> Integer(T R::*m) {
    return {[m](const R& r) { return std::to_string(static_cast<long long>(r.*m)); },
            [m](R& r, const std::string& v) {
                long long n = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                // The whole text must be one number: "12x" stops before its end and is refused, as
                // are an empty text and one too large for long long. The member is untouched in
                // these cases.
                if (ec != std::errc() || end != v.data() + v.size()) return false;
                r.*m = static_cast<T>(n);
                return true;
            }};
}

// Travels as "1" or "0". Any text other than "1" stores false, and text that is neither of the two
// is refused as well.
template <typename R>
Member<R> Boolean(bool R::*m) {
    return {[m](const R& r) { return std::string(r.*m ? "1" : "0"); },
            [m](R& r, const std::string& v) { r.*m = v == "1"; return v == "0" || v == "1"; }};
}

// A pointer to member cannot reach through the nested Runtime object, so these members need
// accessors of their own. Their keys carry the "Runtime." prefix, which keeps them apart from the
// product's own members.
Member<ProductConfig> RuntimeText(std::string RuntimeInfo::*m) {
    return {[m](const ProductConfig& p) { return p.Runtime.*m; },
            [m](ProductConfig& p, const std::string& v) { p.Runtime.*m = v; return true; }};
}

// A map sorted by key: Write emits the pairs in key order, whatever order the table lists them in,
// while Read finds members by name and accepts the pairs in any order.
template <typename R>
using Table = std::map<std::string, Member<R>>;

const Table<StartupState>& StartupTable() {
    // Built on the first call and only read afterwards. C++ makes that initialisation thread-safe,
    // which matters because the server's workers and the engine's notices build mirrors at the
    // same time.
    static const Table<StartupState> t = {{"ForkMode", Boolean(&StartupState::ForkMode)},
                                          {"HostVersion", Text(&StartupState::HostVersion)},
                                          {"HostHwnd", Integer(&StartupState::HostHwnd)},
                                          {"MainHwnd", Integer(&StartupState::MainHwnd)}};
    return t;
}

const Table<ProductConfig>& ProductTable() {
    using P = ProductConfig;
    // Only the members listed here cross the channel. Both processes need the same table, since a
    // key known to the writer alone makes the reader refuse the group.
    static const Table<P> t = {
        {"ProductID", Text(&P::ProductID)},
        {"ProductBrand", Text(&P::ProductBrand)},
        {"ProductName", Text(&P::ProductName)},
        {"ProductSkin", Text(&P::ProductSkin)},
        {"Languages", Text(&P::Languages)},
        {"DefaultInstallFolder", Text(&P::DefaultInstallFolder)},
        {"FoldBottom", Text(&P::FoldBottom)},
        {"IsAllowInstallAdminPath", Text(&P::IsAllowInstallAdminPath)},
        {"UserAgreementUrl", Text(&P::UserAgreementUrl)},
        {"PrivacyAgreementUrl", Text(&P::PrivacyAgreementUrl)},
        {"EffectiveBannerUrl", Text(&P::EffectiveBannerUrl)},
        {"EffectiveLicenseUrl", Text(&P::EffectiveLicenseUrl)},
        {"EffectiveLanguages", Text(&P::EffectiveLanguages)},
        {"EffectiveInstallTime", Integer(&P::EffectiveInstallTime)},
        {"Runtime.name", RuntimeText(&RuntimeInfo::name)},
        {"Runtime.version", RuntimeText(&RuntimeInfo::version)},
        {"Runtime.is_allow_install_admin_path", RuntimeText(&RuntimeInfo::is_allow_install_admin_path)},
        {"Runtime.user_agreement_url", RuntimeText(&RuntimeInfo::user_agreement_url)},
        {"Runtime.privacy_agreement_url", RuntimeText(&RuntimeInfo::privacy_agreement_url)},
    };
    return t;
}

const Table<RunConfig>& RunTable() {
    using R = RunConfig;
    static const Table<R> t = {{"Status", Text(&R::Status)},           {"JoinExp", Text(&R::JoinExp)},
                               {"SelectLang", Text(&R::SelectLang)},   {"InstallPath", Text(&R::InstallPath)},
                               {"AgreeExtInstall", Text(&R::AgreeExtInstall)}, {"StartedBefore", Boolean(&R::StartedBefore)}};
    return t;
}

const Table<DownloadTask>& TaskTable() {
    using T = DownloadTask;
    static const Table<T> t = {
        {"TaskId", Integer(&T::TaskId)},           {"Url", Text(&T::Url)},
        {"SaveFolder", Text(&T::SaveFolder)},      {"Md5List", Text(&T::Md5List)},
        {"HistoryMd5", Text(&T::HistoryMd5)},      {"PackageVersion", Text(&T::PackageVersion)},
        {"ServerVersion", Text(&T::ServerVersion)}, {"FileName", Text(&T::FileName)},
        {"Size", Integer(&T::Size)},               {"Downloaded", Integer(&T::Downloaded)},
        {"Speed", Integer(&T::Speed)},             {"DownStart", Integer(&T::DownStart)},
        {"DownEnd", Integer(&T::DownEnd)},         {"DownStatus", Integer(&T::DownStatus)},
        {"DownCode", Integer(&T::DownCode)},       {"DownAttempts", Integer(&T::DownAttempts)},
        {"InstallAttempts", Integer(&T::InstallAttempts)}, {"Name", Text(&T::Name)},
        {"Exe", Text(&T::Exe)},                    {"StartArg", Text(&T::StartArg)},
        {"InstallArg", Text(&T::InstallArg)},      {"CompatLayer", Text(&T::CompatLayer)},
        {"PackagePath", Text(&T::PackagePath)},    {"InstallDir", Text(&T::InstallDir)},
        {"InstallParams", Text(&T::InstallParams)}, {"ExePath", Text(&T::ExePath)},
        {"InstallStart", Integer(&T::InstallStart)}, {"InstallEnd", Integer(&T::InstallEnd)},
        {"InstallStatus", Integer(&T::InstallStatus)}, {"InstallCode", Integer(&T::InstallCode)},
        {"IsStartup", Boolean(&T::IsStartup)},     {"Kind", Integer(&T::Kind)},
        {"Force", Boolean(&T::Force)},
    };
    return t;
}

// Writes every member in the table, empty and zero ones too, so that a reader's old values are
// overwritten and not left standing.
template <typename R>
Writer Write(const R& record, const Table<R>& table) {
    Writer w = Writer::Nested();
    for (const auto& [name, member] : table) w.Text(Tag::Key, name).Text(Tag::Value, member.get(record));
    return w;
}

// Applies the pairs one after another, straight onto the record. A key that is absent leaves its
// member as it was, and a key that comes twice is set twice, so the last value stays.
template <typename R>
bool Read(std::string_view group, R& record, const Table<R>& table) {
    std::optional<std::vector<Field>> fields = DecodeGroup(group, nullptr);
    // Pairs need an even number of fields; the check also guarantees that the index i + 1 below
    // exists.
    if (!fields || fields->size() % 2 != 0) return false;
    for (std::size_t i = 0; i < fields->size(); i += 2) {
        const Field& key = (*fields)[i];
        const Field& value = (*fields)[i + 1];
        if (key.tag != Tag::Key || value.tag != Tag::Value) return false;
        auto member = table.find(key.bytes);
        if (member == table.end() || !member->second.set(record, value.bytes)) return false;
    }
    return true;
}

}  // namespace

Writer MirrorOf(const StartupState& r) { return Write(r, StartupTable()); }
Writer MirrorOf(const ProductConfig& r) { return Write(r, ProductTable()); }
Writer MirrorOf(const RunConfig& r) { return Write(r, RunTable()); }
Writer MirrorOf(const DownloadTask& r) { return Write(r, TaskTable()); }
bool ReadMirror(std::string_view g, StartupState& r) { return Read(g, r, StartupTable()); }
bool ReadMirror(std::string_view g, ProductConfig& r) { return Read(g, r, ProductTable()); }
bool ReadMirror(std::string_view g, RunConfig& r) { return Read(g, r, RunTable()); }
bool ReadMirror(std::string_view g, DownloadTask& r) { return Read(g, r, TaskTable()); }

}  // namespace orb::channel

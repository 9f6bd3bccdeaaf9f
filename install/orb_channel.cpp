/*
 * Encodes, decodes and checks the records that a window and a broker exchange. A record is an
 * 8-byte header followed by fields of tag, length and value, with integers stored least
 * significant byte first. Writer builds records. DecodeWindowRecord is strict and holds every
 * field against a schema table; CheckWindowRequest then compares values with what the broker knows
 * and relies on the bounds already enforced, so it has to come second. DecodeBrokerRecord checks
 * header and type but reads fields leniently. A group stays raw bytes inside its message and is
 * opened with DecodeGroup.
 */
#include "install/orb_channel.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "install/orb_choices.h"
#include "platform/crash_signals.h"

namespace orb::channel {

// CheckWindowRequest refuses a TrackEvent whose name is not listed here, so a new window event has
// to be added before it can be sent.
const std::vector<std::string_view> kWindowEvents = {
    "downloader_click", "downloader_cover_pop", "downloader_error_pop", "downloader_finish_pop",
    "downloader_pop", "downloader_startup", "installation_folder_changed", "language_changed",
    "pop_view", "sent_log_pop", "pop_click", "downloader_cover", "downloader_download",
    "downloader_install"};
const std::vector<std::string_view> kEventPropertyKeys = {
    "button", "page", "type", "state", "domain", "resumedown", "times", "speed", "duration",
    "error_code", "cover_version"};
// Keys are compared byte for byte, so the spelling, "downgrogress" included, is part of the
// protocol and has to change on both sides together.
const std::vector<std::string_view> kTrackFieldKeys = {"closetype",  "downgrogress", "isjoinexp",
                                                       "preinstalled", "resumedown", "selectlang"};
// The one pair of names that InitTelemetry is accepted with; both must match exactly.
const std::string_view kTelemetryProject = "UA_Orb_Web";
const std::string_view kTelemetryTid = "UA-Orb-Web";

namespace {

// Two letters, one version byte, one type byte and four bytes of request id: 2 + 1 + 1 + 4 = 8.
constexpr std::size_t kHeaderBytes = 8;
// One tag byte and a four-byte length.
constexpr std::size_t kFieldHeaderBytes = 5;
// Fields of the record are at depth 0 and those of a group at depth 1; a group met at depth 2 is
// refused, which bounds the recursion in ApplyRules.
constexpr std::size_t kMaxGroupDepth = 2;

// Text and Data are both byte strings, but ApplyRules refuses a NUL in Text and lets Data hold any
// byte.
enum class Kind { Text, Number, Flag, Group, Data };

// What ApplyRules accepts for one tag. With the defaults a field is optional and may occur once;
// Data reads min and max as byte counts, as text does.
struct FieldRule {
    Tag tag;
    Kind kind;
    std::int64_t min = 0;  // text: bytes at least; number: smallest value
    std::int64_t max = 0;  // text: bytes at most; number: largest value
    bool required = false;
    int most = 1;          // occurrences at most
};

// The largest 32-bit signed value, so the casts to int32 in CheckWindowRequest lose nothing.
constexpr std::int64_t kTaskIdMax = 0x7fffffff;
constexpr std::int64_t kBigNumber = std::int64_t{1} << 62;

const FieldRule kTaskIdRule{Tag::TaskId, Kind::Number, 0, kTaskIdMax, true};
const FieldRule kInstallPathRule{Tag::Path, Kind::Text, 1, static_cast<std::int64_t>(kMaxInstallPathBytes), true};

// The schema of every window record (see the table at the top of the header).
const std::map<Record, std::vector<FieldRule>>& WindowSchema() {
    // Reading a row: CopyData with 0, 1024, false, 100 is up to a hundred optional texts of at
    // most 1024 bytes each. An empty list means the record takes no fields, because ApplyRules
    // refuses a tag without a rule. A type without a row is refused by DecodeWindowRecord.
    static const std::map<Record, std::vector<FieldRule>> schema = {
        {Record::SetLanguage, {{Tag::Name, Kind::Text, 1, 64, true}}},
        {Record::SetInstallPath, {kInstallPathRule}},
        {Record::SetJoinExp, {}},
        {Record::SetTaskSaveFolder,
         {kTaskIdRule, {Tag::Folder, Kind::Text, 1, static_cast<std::int64_t>(kMaxInstallPathBytes), true}}},
        {Record::RemoveRunConfig, {}},
        {Record::EnsureFolder, {kInstallPathRule}},
        {Record::FolderWritable, {kInstallPathRule}},
        {Record::PrepareDown, {}},
        {Record::InitTelemetry, {{Tag::Project, Kind::Text, 1, 32, true}, {Tag::Tid, Kind::Text, 1, 32, true}}},
        {Record::IsNotSupportX86, {}},
        {Record::BuildInstallPara, {{Tag::Code, Kind::Text, 1, 16, true}}},
        {Record::StartDownTask, {{Tag::Kind, Kind::Number, 0, 2, true}}},
        {Record::WriteRunConfig, {}},
        {Record::InstallTask, {{Tag::Kind, Kind::Number, 0, 2, true}}},
        {Record::RetryDownTask, {kTaskIdRule}},
        {Record::StopDownTasks, {}},
        {Record::CollectTaskReport, {}},
        {Record::GetDisplayName, {}},
        {Record::IsProcessRunning, {{Tag::Path, Kind::Text, 1, 4096, true}}},
        {Record::CheckInstallSpace, {kInstallPathRule, {Tag::Flag, Kind::Flag, 0, 1, true}}},
        {Record::AutoSelectFolder, {{Tag::Number, Kind::Number, 0, kBigNumber, true}}},
        {Record::PackageSize, {}},
        {Record::HasCompanionFork, {}},
        {Record::Tasks, {}},
        {Record::FindTask, {kTaskIdRule}},
        {Record::CountDownAttempt, {kTaskIdRule}},
        {Record::CountInstallAttempt, {kTaskIdRule}},
        {Record::StartCompanion, {}},
        {Record::LaunchProduct, {}},
        {Record::OpenFollowUpPages, {}},
        {Record::OpenPackagePage, {}},
        {Record::OpenInstallErrorPage, {}},
        {Record::TrackEvent,
         {{Tag::Event, Kind::Text, 1, 64, true}, {Tag::Property, Kind::Group, 0, 1024, false, 16}}},
        {Record::TrackSync,
         {{Tag::Field, Kind::Group, 0, 256, false, 16},
          {Tag::Remark, Kind::Text, 1, 64, false, 16},
          {Tag::CopyData, Kind::Text, 0, 1024, false, 100},
          {Tag::Agreed, Kind::Flag},
          {Tag::Forked, Kind::Flag},
          {Tag::ScreenWidth, Kind::Number, 0, 65535},
          {Tag::ScreenHeight, Kind::Number, 0, 65535},
          {Tag::DependentCode, Kind::Group, 0, 64, false, 64}}},
        {Record::SendTrackReport, {}},
        {Record::SendTicket, {{Tag::Contact, Kind::Text, 1, 256, true}, {Tag::Description, Kind::Text, 0, 4096}}},
        {Record::Log, {{Tag::Level, Kind::Number, 1, 3, true}, {Tag::Text, Kind::Text, 0, 4096, true}}},
        {Record::Close, {{Tag::CloseType, Kind::Number, 0, 99, true}}},
        {Record::WindowCreated, {{Tag::Number, Kind::Number, 1, 0xffffffffLL, true}}},
        {Record::Crashed,
         {{Tag::Signal, Kind::Number, 1, 64, true},
          {Tag::Address, Kind::Number, 0, INT64_MAX, true},
          {Tag::Offset, Kind::Number, 0, 0xffffffffLL, true},
          {Tag::Module, Kind::Text, 1, 4096, true},
          {Tag::Section, Kind::Text, 1, 64, true},
          {Tag::Size, Kind::Number, 0, static_cast<std::int64_t>(kMaxCrashDumpBytes), true}}},
        {Record::CrashDump, {{Tag::Data, Kind::Data, 1, static_cast<std::int64_t>(kCrashDumpPieceBytes), true}}},
        {Record::DesktopProxy, {{Tag::Url, Kind::Text, 1, 2048, true}, {Tag::Answer, Kind::Text, 1, 2048, false, 8}}},
    };
    return schema;
}

// The groups inside window records.
const std::map<Tag, std::vector<FieldRule>>& GroupSchema() {
    // For Property both Value and Number are optional here; CheckWindowRequest then demands
    // exactly one of them by counting the group's fields.
    static const std::map<Tag, std::vector<FieldRule>> schema = {
        {Tag::Property,
         {{Tag::Key, Kind::Text, 1, 32, true}, {Tag::Value, Kind::Text, 0, 512}, {Tag::Number, Kind::Number, INT32_MIN, INT32_MAX}}},
        {Tag::Field, {{Tag::Key, Kind::Text, 1, 32, true}, {Tag::Value, Kind::Text, 0, 64, true}}},
        {Tag::DependentCode, {kTaskIdRule, {Tag::Number, Kind::Number, INT32_MIN, INT32_MAX, true}}},
    };
    return schema;
}

// The caller guarantees four readable bytes. 05 01 00 00 gives 0x105, which is 261; the cast to
// unsigned char stops bytes from 0x80 up from being sign-extended.
std::uint32_t ReadU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Returning false lets callers fail in one statement, and a null error is allowed for those that
// do not want the text.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Splits the bytes into raw fields (tag and value bytes).
bool SplitFields(std::string_view bytes, std::vector<Field>& out, std::string* error) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // at never exceeds the size, so the subtraction cannot wrap.
        if (bytes.size() - at < kFieldHeaderBytes) return Fail(error, "truncated field header");
        Field f;
        f.tag = static_cast<Tag>(static_cast<unsigned char>(bytes[at]));
        const std::uint32_t length = ReadU32(bytes.data() + at + 1);
        at += kFieldHeaderBytes;
        // Compared with what is left, not as at + length, which could overflow where size_t has 32
        // bits. Of 12 bytes, 7 follow the first field header, so a length of 8 is refused.
        if (length > bytes.size() - at) return Fail(error, "field longer than the record");
        // The bytes are copied, so the fields stay valid after the input buffer is gone.
        f.bytes.assign(bytes.substr(at, length));
        at += length;
        out.push_back(std::move(f));
    }
    return true;
}

// Checks the fields in the order they arrive and stores decoded numbers and flags in them. The
// order itself is not restricted here.
bool ApplyRules(std::vector<Field>& fields, const std::vector<FieldRule>& rules, std::size_t depth,
                std::string* error) {
    std::map<Tag, int> seen;
    for (Field& f : fields) {
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const FieldRule& r) { return r.tag == f.tag; });
        if (rule == rules.end()) return Fail(error, "unknown tag " + std::to_string(static_cast<int>(f.tag)));
        // Counted before the comparison: with most = 1 the second occurrence makes 2 and fails.
        if (++seen[f.tag] > rule->most) return Fail(error, "tag " + std::to_string(static_cast<int>(f.tag)) + " repeated");
        switch (rule->kind) {
        case Kind::Text:
            if (static_cast<std::int64_t>(f.bytes.size()) < rule->min || static_cast<std::int64_t>(f.bytes.size()) > rule->max)
                return Fail(error, "text out of bounds");
            if (f.bytes.find('\0') != std::string::npos) return Fail(error, "text holds NUL");
            break;
        case Kind::Data:
            if (static_cast<std::int64_t>(f.bytes.size()) < rule->min || static_cast<std::int64_t>(f.bytes.size()) > rule->max)
                return Fail(error, "data out of bounds");
            break;
        case Kind::Number: {
            if (f.bytes.size() != 8) return Fail(error, "number not 8 bytes");
            std::uint64_t v = 0;
            // Starts at the last byte, the most significant one. Negative values travel in two's
            // complement, so eight FF bytes give -1.
            for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(f.bytes[i]);
            f.number = static_cast<std::int64_t>(v);
            if (f.number < rule->min || f.number > rule->max) return Fail(error, "number out of bounds");
            break;
        }
        case Kind::Flag:
            // Exactly 0 or 1, so each flag value has a single encoding.
            if (f.bytes.size() != 1 || (f.bytes[0] != 0 && f.bytes[0] != 1)) return Fail(error, "bad flag");
            f.number = f.bytes[0];
            break;
        case Kind::Group: {
            if (depth >= kMaxGroupDepth) return Fail(error, "groups nested too deep");
            auto inner = GroupSchema().find(f.tag);
            if (inner == GroupSchema().end()) return Fail(error, "no group schema");
            std::vector<Field> sub;
            // The inner fields are checked and then dropped; the outer field keeps its raw bytes,
            // and whoever needs the contents calls DecodeGroup. The nested call has already set
            // error.
            if (!SplitFields(f.bytes, sub, error) || !ApplyRules(sub, inner->second, depth + 1, error)) return false;
            break;
        }
        }
    }
    // Runs after the loop, when all occurrences are counted. Looking up an absent tag adds a zero
    // to the local map, which then reads as missing.
    for (const FieldRule& r : rules)
        if (r.required && seen[r.tag] == 0) return Fail(error, "tag " + std::to_string(static_cast<int>(r.tag)) + " missing");
    return true;
}

std::optional<Message> DecodeHeader(std::string_view bytes, std::string* error) {
    // Comes first because the lines below index the eight header bytes directly.
    if (bytes.size() < kHeaderBytes || bytes.size() > kMaxRecordBytes) {
        Fail(error, "record size out of bounds");
        return std::nullopt;
    }
    if (bytes[0] != 'O' || bytes[1] != 'C') {
        Fail(error, "not a channel record");
        return std::nullopt;
    }
    if (static_cast<unsigned char>(bytes[2]) != kChannelVersion) {
        Fail(error, "version " + std::to_string(static_cast<unsigned char>(bytes[2])) + " not spoken");
        return std::nullopt;
    }
    Message m;
    // Any byte value is taken over as a type here; the two public decoders decide whether they
    // know it.
    m.type = static_cast<Record>(static_cast<unsigned char>(bytes[3]));
    m.request = ReadU32(bytes.data() + 4);
    if (!SplitFields(bytes.substr(kHeaderBytes), m.fields, error)) return std::nullopt;
    return m;
}

// The value of a number or flag field of a group or a broker record, by its tag.
void ReadValue(Field& f) {
    // Unlike ApplyRules this reports no error: a value of the wrong size leaves number untouched,
    // and any non-zero byte counts as a true flag. Tags that are not listed keep just their raw
    // bytes, so a new number in a group or broker record needs its case here.
    switch (f.tag) {
    case Tag::Kind: case Tag::TaskId: case Tag::Number: case Tag::ScreenWidth: case Tag::ScreenHeight:
    case Tag::Level: case Tag::CloseType:
        if (f.bytes.size() == 8) {
            std::uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(f.bytes[i]);
            f.number = static_cast<std::int64_t>(v);
        }
        break;
    case Tag::Flag: case Tag::Agreed: case Tag::Forked: case Tag::Ok:
        if (f.bytes.size() == 1) f.number = f.bytes[0] != 0;
        break;
    default:
        break;
    }
}

bool Listed(const std::vector<std::string_view>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// "-" (not found), or printable text; a module is an absolute path.
bool IsCrashName(const std::string& text, bool path) {
    if (text == "-") return true;
    if (path && text[0] != '/') return false;
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative and being taken for
    // control characters.
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Gives the first field with the tag. The pointer refers into this message and is valid only while
// its field list lives unchanged.
const Field* Message::Find(Tag tag) const {
    for (const Field& f : fields)
        if (f.tag == tag) return &f;
    return nullptr;
}

std::vector<const Field*> Message::All(Tag tag) const {
    std::vector<const Field*> out;
    for (const Field& f : fields)
        if (f.tag == tag) out.push_back(&f);
    return out;
}

// An absent field and an empty one look the same here; use Find where the difference matters.
std::string Message::Text(Tag tag) const {
    const Field* f = Find(tag);
    return f ? f->bytes : std::string();
}

// Returns what decoding stored, or 0 for an absent field, so 0 alone does not prove that the field
// was sent.
std::int64_t Message::Number(Tag tag) const {
    const Field* f = Find(tag);
    return f ? f->number : 0;
}

Writer::Writer(Record type, std::uint32_t request) {
    out_ = "OC";
    out_.push_back(static_cast<char>(kChannelVersion));
    out_.push_back(static_cast<char>(type));
    PutU32(out_, request);
}

// Builds the inside of a group: it starts without a header, and the flag tells body() not to cut
// one off.
Writer Writer::Nested() {
    Writer w;
    w.nested_ = true;
    return w;
}

// Leaves out the header of a full record, so either sort of Writer can be passed to Group. The
// view points into this writer and ends with its next change.
std::string_view Writer::body() const {
    return nested_ ? std::string_view(out_) : std::string_view(out_).substr(kHeaderBytes);
}

// Text "en" becomes seven bytes: the tag, 02 00 00 00, then the two letters. No limit is applied
// while writing; a record above kMaxRecordBytes is refused when it is decoded.
void Writer::Put(Tag tag, std::string_view value) {
    out_.push_back(static_cast<char>(tag));
    PutU32(out_, static_cast<std::uint32_t>(value.size()));
    out_.append(value);
}

Writer& Writer::Text(Tag tag, std::string_view text) {
    Put(tag, text);
    return *this;
}

Writer& Writer::Number(Tag tag, std::int64_t value) {
    char b[8];
    // Shifting the unsigned form gives the same bytes for negative values on every compiler.
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    Put(tag, std::string_view(b, 8));
    return *this;
}

Writer& Writer::Flag(Tag tag, bool value) {
    const char b = value ? 1 : 0;
    Put(tag, std::string_view(&b, 1));
    return *this;
}

Writer& Writer::Group(Tag tag, const Writer& inner) {
    Put(tag, inner.body());
    return *this;
}

std::optional<Message> DecodeWindowRecord(std::string_view bytes, std::string* error) {
    std::optional<Message> m = DecodeHeader(bytes, error);
    if (!m) return std::nullopt;
    auto schema = WindowSchema().find(m->type);
    if (schema == WindowSchema().end()) {
        Fail(error, "unknown record " + std::to_string(static_cast<int>(m->type)));
        return std::nullopt;
    }
    // The id pairs an answer with its request, so 0 is left to the five types named here; a new
    // record type that gets no answer has to join them.
    if (m->request == 0 && m->type != Record::Log && m->type != Record::TrackEvent && m->type != Record::Crashed &&
        m->type != Record::CrashDump && m->type != Record::DesktopProxy) {
        Fail(error, "request id 0 on a record that is answered");
        return std::nullopt;
    }
    if (!ApplyRules(m->fields, schema->second, 0, error)) return std::nullopt;
    return m;
}

std::optional<Message> DecodeBrokerRecord(std::string_view bytes, std::string* error) {
    std::optional<Message> m = DecodeHeader(bytes, error);
    if (!m) return std::nullopt;
    // A plain range test: it relies on the broker types being numbered between these two, so the
    // upper end has to move when one is added.
    if (m->type < Record::Welcome || m->type > Record::kLastBrokerRecord) {
        Fail(error, "unknown record " + std::to_string(static_cast<int>(m->type)));
        return std::nullopt;
    }
    for (Field& f : m->fields) ReadValue(f);
    return m;
}

// Applies no schema and keeps the order of the fields, which the key-first tests in
// CheckWindowRequest depend on.
std::optional<std::vector<Field>> DecodeGroup(std::string_view bytes, std::string* error) {
    std::vector<Field> out;
    if (!SplitFields(bytes, out, error)) return std::nullopt;
    for (Field& f : out) ReadValue(f);
    return out;
}

// Returns an empty string when the request is acceptable, otherwise the reason for refusing it.
// Expects a message from DecodeWindowRecord, whose schema guarantees the required fields and their
// ranges.
std::string CheckWindowRequest(const Message& m, const BrokerFacts& facts) {
    auto task_known = [&](const Message& msg) {
        return Contains(facts.task_ids, static_cast<std::int32_t>(msg.Number(Tag::TaskId)));
    };
    switch (m.type) {
    case Record::SetLanguage:
        if (!Contains(facts.language_names, m.Text(Tag::Name))) return "language not in the table";
        break;
    case Record::BuildInstallPara:
        if (!Contains(facts.language_codes, m.Text(Tag::Code))) return "language code not in the table";
        break;
    case Record::SetInstallPath:
    case Record::EnsureFolder:
    case Record::FolderWritable:
    case Record::CheckInstallSpace:
        // Used purely as a test: the normalised path is not stored, and the message keeps the text
        // as it was sent.
        if (!NormalisedInstallPath(m.Text(Tag::Path))) return "install folder refused";
        break;
    case Record::SetTaskSaveFolder:
        if (!task_known(m)) return "task id not handed out";
        if (!NormalisedInstallPath(m.Text(Tag::Folder))) return "folder refused";
        break;
    case Record::RetryDownTask:
    case Record::FindTask:
    case Record::CountDownAttempt:
    case Record::CountInstallAttempt:
        if (!task_known(m)) return "task id not handed out";
        break;
    case Record::IsProcessRunning:
        // Indexing is valid because the schema demands at least one byte of Path.
        if (m.Text(Tag::Path)[0] != '/') return "program path not absolute";
        break;
    case Record::Crashed:
        if (!platform::IsFaultSignal(static_cast<int>(m.Number(Tag::Signal)))) return "not a fault signal";
        if (!IsCrashName(m.Text(Tag::Module), true)) return "module not a path";
        if (!IsCrashName(m.Text(Tag::Section), false)) return "section not a name";
        break;
    case Record::InitTelemetry:
        if (m.Text(Tag::Project) != kTelemetryProject || m.Text(Tag::Tid) != kTelemetryTid) return "telemetry names refused";
        break;
    case Record::TrackEvent:
        if (!Listed(kWindowEvents, m.Text(Tag::Event))) return "event not in the window's list";
        for (const Field* p : m.All(Tag::Property)) {
            std::optional<std::vector<Field>> g = DecodeGroup(p->bytes, nullptr);
            if (!g || g->empty() || g->front().tag != Tag::Key) return "property without key first";
            if (!Listed(kEventPropertyKeys, g->front().bytes)) return "property key not in the list";
            // Key plus one value makes two fields; "button" with both a Value and a Number makes
            // three and is refused.
            if (g->size() != 2) return "property needs one value";
        }
        break;
    case Record::TrackSync:
        for (const Field* p : m.All(Tag::Field)) {
            // No count is needed here, since the schema already requires one Key and one Value.
            std::optional<std::vector<Field>> g = DecodeGroup(p->bytes, nullptr);
            if (!g || g->empty() || g->front().tag != Tag::Key) return "field without key first";
            if (!Listed(kTrackFieldKeys, g->front().bytes)) return "track field key not in the list";
        }
        // The schema rules out empty text, so this leaves digits only: "12" passes, "-1" does not.
        for (const Field* r : m.All(Tag::Remark))
            if (r->bytes.find_first_not_of("0123456789") != std::string::npos) return "remark not a count";
        for (const Field* d : m.All(Tag::DependentCode)) {
            std::optional<std::vector<Field>> g = DecodeGroup(d->bytes, nullptr);
            if (!g) return "bad dependent code";
            // The schema checked the range of the id; this checks that the broker has handed it
            // out.
            for (const Field& f : *g)
                if (f.tag == Tag::TaskId && !Contains(facts.task_ids, static_cast<std::int32_t>(f.number)))
                    return "task id not handed out";
        }
        break;
    // The remaining types have no condition beyond their schema.
    default:
        break;
    }
    return {};
}

// Keeps one log entry on one line: a line feed becomes \x0A. The backslash is escaped too, as
// \x5C, so text containing "\x0A" cannot be mistaken for an escaped byte. Bytes from 0x80 up pass
// unchanged, which leaves UTF-8 readable.
std::string EscapeForLog(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace orb::channel

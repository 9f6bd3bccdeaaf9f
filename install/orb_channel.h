// The broker channel: the whole interface between the root broker and the window process.
//
//   Served by:  the broker, kvorb running as root (started through pkexec or sudo). It owns the
//               orchestrator (OrbMgr), the engine, the installers, the registry store, telemetry.
//   Called by:  the window process, kvorb running as the desktop user. It is UNTRUSTED: anything
//               that user runs can take its place, so every record it sends is checked here.
//   Authority:  the SOCK_SEQPACKET socketpair the broker made and handed to the window process
//               at its start (nothing else can reach the broker's end), and the peer's
//               SO_PEERCRED uid, which must be the desktop user's. No path, name or bus reaches it.
//   Version:    kChannelVersion; a record of another version is an error.
//
// A record is one datagram of at most kMaxRecordBytes:
//   'O' 'C' | version (1 byte) | type (1 byte) | request id (4 bytes LE) | fields
// and a field is  tag (1 byte) | length (4 bytes LE) | value. A number is 8 bytes LE two's
// complement, a flag 1 byte (0 or 1), a text UTF-8 bytes without NUL, data any bytes, a group the
// fields of a nested record. Every record type names the tags it may carry, each with its bounds and how
// often it may occur; what is not listed is refused.
//
// Rules the broker applies to everything from the window:
//   - An unknown record type, tag or flag value is an error; so is a missing required field, a
//     field out of its bounds, a repeated field that may occur once, and trailing bytes.
//   - A record with an error is logged and answered with ok=0; after kMaxChannelErrors errors the
//     broker ends the channel (and with it the run, as a closed window).
//   - A task id must be one the broker handed out (a task of its table).
//   - A language is named by its display name from the language table; a language code must be
//     a code of that table.
//   - The install folder is the only path the window names. The broker normalises it (absolute,
//     no "." or ".." part, no control character, ending "/"), applies the product's rule for
//     protected folders, and uses it only as the install folder. No other text of the window names
//     a file the broker opens or a program it runs; which pages open, which product starts and
//     which log goes with a support ticket the broker decides from its own records.
//   - Event names, track-report keys and telemetry properties come from the window's fixed lists
//     below; texts are kept within their bounds and control characters are escaped before a text
//     reaches the log.
//   - Request id 0 asks for no answer (Log, TrackEvent, Crashed, CrashDump and DesktopProxy only);
//     any other id is answered once, with an Answer of the same id. Crashed, CrashDump and
//     DesktopProxy are never answered.
//
// Window -> broker (Record, fields):
//   SetLanguage        Name (text <= 64, required)
//   SetInstallPath     Path (text <= 1024, required)                 answer: Ok, Run
//   SetJoinExp         -
//   SetTaskSaveFolder  TaskId (number, required), Folder (text <= 1024, required): must be what
//                      AutoSelectFolder answers for that task's size now
//   RemoveRunConfig    -
//   EnsureFolder       Path (the install folder rules)               answer: Ok
//   FolderWritable     Path (the install folder rules)               answer: Ok
//   PrepareDown        -                                             answer: Product, Run
//   InitTelemetry      Project, Tid (text <= 32, the fixed pair)     answer: Ok
//   IsNotSupportX86    -                                             answer: Ok
//   BuildInstallPara   Code (text <= 16, required)
//   StartDownTask      Kind (number 0..2, required)
//   WriteRunConfig     -                                             answer: Ok
//   InstallTask        Kind (number 0..2, required)                  answer: Ok
//   RetryDownTask      TaskId (required)
//   StopDownTasks      -
//   CollectTaskReport  -                                             answer: Ok
//   GetDisplayName     -                                             answer: Text
//   IsProcessRunning   Path (text <= 4096, absolute): compared with running programs only
//   CheckInstallSpace  Path (the install folder rules), Flag (estimate)          answer: Ok
//   AutoSelectFolder   Number (0..2^62)                              answer: Text
//   PackageSize        -                                             answer: Number
//   HasCompanionFork   -                                             answer: Ok
//   Tasks              -                                             answer: Task (each entry)
//   FindTask           TaskId                                        answer: Ok, Task
//   CountDownAttempt   TaskId                                        answer: Number
//   CountInstallAttempt TaskId                                       answer: Number
//   StartCompanion, LaunchProduct, OpenFollowUpPages, OpenPackagePage, OpenInstallErrorPage  -
//   TrackEvent         Event (text <= 64, from kWindowEvents), Property (group: Key <= 32 from
//                      kEventPropertyKeys, then Value text <= 512 or Number), at most 16
//   TrackSync          Field (group: Key from kTrackFieldKeys, Value <= 64), at most 16;
//                      Remark (text <= 64, the "retry" count), at most 16; CopyData (text <= 1024,
//                      a text an installer sent the window), at most 100; Agreed, Forked (flags);
//                      ScreenWidth, ScreenHeight (0..65535); DependentCode (group: TaskId, Number),
//                      at most 64
//   SendTrackReport    -
//   SendTicket         Contact (text <= 256, required), Description (text <= 4096)  answer: Ok
//   Log                Level (1..3), Text (text <= 4096, required)
//   Close              CloseType (number 0..99, required)
//   WindowCreated      Number (the main window's id, 1..2^32-1, required): published for a second
//                      instance to bring the window forward
//   Crashed            Signal (a fault signal: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), Address
//                      (0..2^63-1), Offset (0..2^32-1), Module and Section ("-" or printable text,
//                      a module an absolute path <= 4096, a section <= 64), Size (the dump's bytes,
//                      0..kMaxCrashDumpBytes; 0: no dump), all required; once per run. The window's
//                      crash handler sends it from the faulting thread and ends.
//   CrashDump          Data (1..kCrashDumpPieceBytes, required): the next piece of the dump Crashed
//                      announced; never more than its Size in all. The broker writes the dump
//                      to a file of its own choosing only when it arrived whole.
//   DesktopProxy       Url (text <= 2048, required: the origin of a ProxyQuery not answered yet),
//                      Answer (text <= 2048, at most 8): the desktop user's proxy settings for it,
//                      as that user's resolver gave them; the broker takes the first entry that
//                      reads as a proxy address it speaks (download/proxy_choice.h), or none.
//
// Broker -> window (trusted by the window, still framed and bounded the same way):
//   Welcome            Startup, Product, Run (groups of Key/Value pairs named after the record's
//                      members; tasks the same way)
//   Answer             Ok, Number, Text, Task (repeated), Product, Run: as the request names
//   Finished           Task, Number (the result)
//   Progress           Number four times: total, downloaded, task count, active count
//   Installed          Task, Number (the installer's exit code)
//   StartupFailed      Name (the caption), Text: a startup step failed before the window; the
//                      window process shows the message box and ends
//   ProxyQuery         Url: the broker's engine is about to reach this origin; the window asks
//                      the desktop user's resolver and answers with DesktopProxy
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::channel {

inline constexpr std::uint8_t kChannelVersion = 2;
inline constexpr std::size_t kMaxRecordBytes = 256 * 1024;
inline constexpr int kMaxChannelErrors = 16;
// A window process's crash dump travels in pieces of at most this size, this much in all.
inline constexpr std::size_t kCrashDumpPieceBytes = 64 * 1024;
inline constexpr std::size_t kMaxCrashDumpBytes = 16u << 20;

enum class Record : std::uint8_t {
    // window -> broker
    SetLanguage = 1,
    SetInstallPath,
    SetJoinExp,
    SetTaskSaveFolder,
    RemoveRunConfig,
    EnsureFolder,
    FolderWritable,
    PrepareDown,
    InitTelemetry,
    IsNotSupportX86,
    BuildInstallPara,
    StartDownTask,
    WriteRunConfig,
    InstallTask,
    RetryDownTask,
    StopDownTasks,
    CollectTaskReport,
    GetDisplayName,
    IsProcessRunning,
    CheckInstallSpace,
    AutoSelectFolder,
    PackageSize,
    HasCompanionFork,
    Tasks,
    FindTask,
    CountDownAttempt,
    CountInstallAttempt,
    StartCompanion,
    LaunchProduct,
    OpenFollowUpPages,
    OpenPackagePage,
    OpenInstallErrorPage,
    TrackEvent,
    TrackSync,
    SendTrackReport,
    SendTicket,
    Log,
    Close,
    WindowCreated,
    Crashed,
    CrashDump,
    DesktopProxy,
    kLastWindowRecord = DesktopProxy,
    // broker -> window
    Welcome = 100,
    Answer,
    Finished,
    Progress,
    Installed,
    StartupFailed,
    ProxyQuery,
    kLastBrokerRecord = ProxyQuery,
};

enum class Tag : std::uint8_t {
    Name = 1, Path, Folder, Code, Kind, TaskId, Flag, Number, Project, Tid,
    Event, Property, Key, Value, Field, Remark, CopyData, Agreed, Forked,
    ScreenWidth, ScreenHeight, DependentCode, Contact, Description, Level, Text, CloseType,
    Ok, Task, Startup, Product, Run,
    Signal, Address, Offset, Module, Section, Size, Data, Url, Answer,
};

// The window's fixed lists.
extern const std::vector<std::string_view> kWindowEvents;
extern const std::vector<std::string_view> kEventPropertyKeys;
extern const std::vector<std::string_view> kTrackFieldKeys;
extern const std::string_view kTelemetryProject;
extern const std::string_view kTelemetryTid;

// One decoded field: a text or group keeps its bytes, a number or flag its value.
struct Field {
    Tag tag{};
    std::string bytes;
    std::int64_t number = 0;
};

struct Message {
    Record type{};
    std::uint32_t request = 0;
    std::vector<Field> fields;

    const Field* Find(Tag tag) const;
    std::vector<const Field*> All(Tag tag) const;
    std::string Text(Tag tag) const;           // empty when absent
    std::int64_t Number(Tag tag) const;        // 0 when absent
    bool FlagOf(Tag tag) const { return Number(tag) != 0; }
};

// Writing a record.
class Writer {
public:
    Writer(Record type, std::uint32_t request);
    Writer& Text(Tag tag, std::string_view text);
    Writer& Number(Tag tag, std::int64_t value);
    Writer& Flag(Tag tag, bool value);
    // A nested group: the fields of writer, without its header.
    Writer& Group(Tag tag, const Writer& inner);
    // A group without a header of its own (for nested records).
    static Writer Nested();
    const std::string& bytes() const { return out_; }
    std::string_view body() const;

private:
    Writer() = default;
    void Put(Tag tag, std::string_view value);
    std::string out_;
    bool nested_ = false;
};

// Decodes a record from the window against the schema: the framing, the version, the record
// type, every tag with its kind, bounds and count, and the groups inside. nullopt with the reason
// in *error on any fault. Pure: it touches nothing but its arguments.
std::optional<Message> DecodeWindowRecord(std::string_view bytes, std::string* error);
// The broker's records for the window: framing, version and known types only.
std::optional<Message> DecodeBrokerRecord(std::string_view bytes, std::string* error);
// The fields of a group (a Property, Field or DependentCode of a window record, or a mirror).
std::optional<std::vector<Field>> DecodeGroup(std::string_view bytes, std::string* error);

// What the broker knows when it checks a decoded record's meaning.
struct BrokerFacts {
    std::vector<std::int32_t> task_ids;      // ids of the broker's task table
    std::vector<std::string> language_names;  // display names of the language table
    std::vector<std::string> language_codes;
};

// The checks that need the broker's state: task ids handed out, language names and codes from the
// table, install folder rules, event names and keys from the fixed lists. Empty when the record
// may be served; otherwise the reason. Pure as well.
std::string CheckWindowRequest(const Message& message, const BrokerFacts& facts);

// The text with every control character (and DEL, and "\") written as a "\xNN" escape, so that one
// log line stays one line.
std::string EscapeForLog(std::string_view text);

}  // namespace orb::channel

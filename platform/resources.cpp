// Resource lookup: the compiled-in table, overridden by the bundle appended to the executable.
#include "platform/resources.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/footer.h"

namespace orb::platform {
namespace {

// Moves resources from the tail of an executable into a lookup state, and builds such tails. On
// loading, the file's last bytes are checked, the zip before them is read into memory, each usable
// entry is unpacked into a map, and that map becomes the active bundle, which lookups try before
// the table. Writing goes the other way: a zip is built from pairs, test-parsed with the same
// parser, then placed behind a stripped base executable. One mutex guards the shared lookup state;
// file reading and unpacking run outside it.
constexpr char kBundleMagic[] = "ORBBNDL1";
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kTrailerSize = 8 + kMagicSize;  // u64 zip size, magic
// Limits that keep a hostile file from making us allocate without bound.
constexpr std::uint64_t kMaxZipSize = 256ull << 20;
constexpr std::uint64_t kMaxUnpackedTotal = 512ull << 20;
// Compared with the archive's full entry count, so folders and entries that are later ignored
// count too.
constexpr std::uint64_t kMaxEntries = 4096;

using Key = std::pair<std::string, int>;  // upper-case type, id
using Bundle = std::map<Key, std::string>;

struct State {
    // Guards all the fields below; every access goes through S() with this lock held.
    std::mutex mu;
    const ResourceEntry* table = nullptr;
    std::size_t count = 0;
    // Null, or a pointer into an element of kept. Growth of the vector moves the unique_ptrs but
    // not the maps they own, so the pointer stays good.
    const Bundle* bundle = nullptr;
    // Every bundle ever loaded stays here: views handed out by Find live until exit.
    std::vector<std::unique_ptr<Bundle>> kept;
};

State& S() {
    static State* state = new State;  // never destroyed, so views outlive static destruction
    return *state;
}

// Works on bytes and ignores the locale: only a to z change, so UTF-8 sequences pass through
// intact. Bundle keys and lookups both use it, which makes type names match in any ASCII case.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// "<TYPE>/<id>" with a non-empty type and a decimal id of at most nine digits.
std::optional<Key> ParseEntryName(const char* name) {
    // "xml/106" gives {"XML", 106}. The split is at the first slash, so "a/b/1" fails because
    // "b/1" is not all digits.
    std::string_view n(name);
    auto slash = n.find('/');
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    std::string_view type = n.substr(0, slash), digits = n.substr(slash + 1);
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow. Leading zeros are accepted: "XML/007" and "XML/7" give the same key.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + (c - '0');
    }
    for (char c : type)
        if (c == '/' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
    return Key{Upper(type), id};
}

bool ReadEntry(zip_t* za, zip_uint64_t index, std::uint64_t size, std::string& out) {
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf) return false;
    // The stated size is only what the archive claims: memory grows with the bytes that really
    // come out, never ahead of them.
    out.clear();
    char chunk[65536];
    bool ok = true;
    while (out.size() < size) {
        // Never asks for more than the stated size still lacks, so out ends at exactly size bytes.
        // With 70000 stated, full reads would ask for 65536 and then 4464.
        const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, size - out.size());
        zip_int64_t n = zip_fread(zf, chunk, want);
        if (n <= 0) {
            ok = false;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // Reading past the end makes the archive check the entry's CRC and its stated size.
    char extra;
    // Only 0, a proper end of data, passes: 1 means the entry is longer than stated and -1 means a
    // failed check. An empty entry skips the loop but still gets this test.
    if (ok && zip_fread(zf, &extra, 1) != 0) ok = false;
    zip_fclose(zf);
    return ok;
}

// Opens the zip from memory and reads every "<TYPE>/<id>" entry; other entries are ignored.
std::optional<Bundle> ParseBundle(const std::string& zip_bytes) {
    if (zip_bytes.empty() || zip_bytes.size() > kMaxZipSize) return std::nullopt;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 means libzip borrows the buffer and does not free it, so zip_bytes must outlive the
    // archive. It does, as every entry is copied out before zip_discard.
    zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return std::nullopt;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    zip_error_fini(&err);
    if (!za) {
        // The archive owns the source only once the open has succeeded; after a failure it is
        // still ours to free.
        zip_source_free(src);
        return std::nullopt;
    }
    Bundle bundle;
    bool ok = true;
    std::uint64_t total = 0;
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || static_cast<std::uint64_t>(n) > kMaxEntries) ok = false;
    for (zip_int64_t i = 0; ok && i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE)) {
            ok = false;
            break;
        }
        std::size_t len = std::strlen(st.name);
        if (len > 0 && st.name[len - 1] == '/') continue;  // folder entry
        auto key = ParseEntryName(st.name);
        // Skipped before its size is added, so ignored entries do not use up the unpacking limit.
        if (!key) continue;
        total += st.size;
        // Testing st.size by itself matters: a huge stated size could wrap total round to a small
        // number. Any hit here rejects the whole bundle, not just the entry.
        if (st.size > kMaxUnpackedTotal || total > kMaxUnpackedTotal || bundle.count(*key)) {
            ok = false;  // too large, or one resource named twice
            break;
        }
        std::string bytes;
        if (!ReadEntry(za, static_cast<zip_uint64_t>(i), st.size, bytes)) {
            ok = false;
            break;
        }
        bundle.emplace(std::move(*key), std::move(bytes));
    }
    zip_discard(za);
    if (!ok) return std::nullopt;
    return bundle;
}


std::uint64_t GetU64(const char* p) {
    std::uint64_t v = 0;
    // Starts at the highest byte, p[7]. The cast to unsigned char stops bytes of 0x80 and above
    // from being sign-extended over the bits already gathered.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void PutU64(std::string& out, std::uint64_t v) {
    // Lowest byte first, the order GetU64 expects: 300 is 0x012C and becomes 2C 01 followed by six
    // zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Where the bundle trailer ends: before the footer when there is one.
std::optional<std::uint64_t> PayloadEnd(const std::optional<Footer>& footer, std::uint64_t size) {
    if (!footer) return size;
    if (footer->footer_size > size) return std::nullopt;
    return size - footer->footer_size;
}

// The zip bytes of the bundle appended to the file; nullopt when there is none or it is malformed.
std::optional<std::string> ReadBundleZip(const std::string& path) {
    auto footer = ReadFooter(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto end = PayloadEnd(footer, static_cast<std::uint64_t>(st.st_size));
        char trailer[kTrailerSize];
        // The length test comes first because *end - kTrailerSize is unsigned and would wrap in a
        // shorter file.
        if (end && *end >= kTrailerSize && ReadAt(fd, trailer, kTrailerSize, *end - kTrailerSize) &&
            std::memcmp(trailer + 8, kBundleMagic, kMagicSize) == 0) {
            std::uint64_t zip_size = GetU64(trailer);
            // Example: with *end at 1000 the trailer starts at 984, and a zip_size of 300 puts the
            // zip at 684. A size above 984 would make that offset wrap, hence the last test.
            if (zip_size > 0 && zip_size <= kMaxZipSize && zip_size <= *end - kTrailerSize) {
                std::string zip(static_cast<std::size_t>(zip_size), '\0');
                if (ReadAt(fd, zip.data(), zip.size(), *end - kTrailerSize - zip_size)) result = std::move(zip);
            }
        }
    }
    ::close(fd);
    return result;
}

std::optional<std::string> ReadWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (ReadAt(fd, bytes.data(), bytes.size(), 0)) result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

// A write may take only part of the data, so this loops until nothing is left and retries when a
// signal interrupts it.
bool WriteAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteExecutableReplace(const std::string& path, const std::string& bytes) {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // mkstemp fills in the X's in place, so tmp then holds the real name.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    // mkstemp creates the file private to its owner, so the mode is set explicitly. The data is
    // synced before the rename, so the new name is not given to content still waiting to be
    // written.
    bool ok = ::fchmod(fd, 0755) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    // On failure only the temporary file goes; whatever was at path is left as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace

void Resources::SetCompiledTable(const ResourceEntry* entries, std::size_t count) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().table = entries;
    // A null table gets count 0, so the loop in Find never dereferences it. The entries are not
    // copied and must stay alive while installed.
    S().count = entries ? count : 0;
}

std::optional<std::map<std::pair<std::string, int>, std::string>> ReadAppendedBundle(const std::string& path) {
    if (auto zip = ReadBundleZip(path)) return ParseBundle(*zip);
    return std::nullopt;
}

bool Resources::LoadAppendedBundle(const std::string& exe_path) {
    std::string path = exe_path.empty() ? std::string("/proc/self/exe") : exe_path;
    // Parsing happens before the lock is taken, so lookups in other threads do not wait for file
    // reading and unpacking.
    std::optional<Bundle> parsed = ReadAppendedBundle(path);
    std::lock_guard<std::mutex> lock(S().mu);
    if (!parsed) {
        // A failed load also deactivates a bundle loaded earlier, leaving just the compiled-in
        // table. Views into the old bundle stay valid because kept still owns it.
        S().bundle = nullptr;
        return false;
    }
    S().kept.push_back(std::make_unique<Bundle>(std::move(*parsed)));
    S().bundle = S().kept.back().get();
    return true;
}

std::optional<std::string_view> Resources::Find(std::string_view type, int id) {
    std::string upper = Upper(type);
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().bundle) {
        auto it = S().bundle->find(Key{upper, id});
        if (it != S().bundle->end()) return std::string_view(it->second);
    }
    for (std::size_t i = 0; i < S().count; ++i) {
        const ResourceEntry& e = S().table[i];
        // The table's type names may be in any case, so they are folded here, while bundle keys
        // were folded on parsing. If two entries match, the first wins.
        if (e.id == id && e.type && Upper(e.type) == upper)
            return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
    }
    return std::nullopt;
}

bool Resources::InBundle(std::string_view type, int id) {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().bundle && S().bundle->count(Key{Upper(type), id}) != 0;
}

void Resources::Reset() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().table = nullptr;
    S().count = 0;
    // kept is deliberately left alone, so views returned before the reset still point to live
    // bytes.
    S().bundle = nullptr;
}

std::string BundleEntryName(std::string_view type, int id) {
    // Keeps the spelling of type, as case is folded on reading. Only ids from 0 to 999999999 come
    // back from ParseEntryName; a negative one gives a name it rejects.
    return std::string(type) + "/" + std::to_string(id);
}

bool WriteBundledExecutable(const std::string& base_exe, const std::string& zip_bytes, const std::string& out_path) {
    // The parsed entries are thrown away; this only makes sure that the zip loads before any
    // output is written.
    if (!ParseBundle(zip_bytes)) return false;
    auto base = ReadWhole(base_exe);
    if (!base) return false;

    auto footer = ParseFooter(*base);
    auto end = PayloadEnd(footer, base->size());
    if (!end) return false;
    // Finds a bundle the base already carries, so that the new one replaces it instead of being
    // stacked on top. With *end at 1000 and an old zip of 300 bytes, the cut moves to 684.
    if (*end >= kTrailerSize && base->compare(*end - kMagicSize, kMagicSize, kBundleMagic, kMagicSize) == 0) {
        std::uint64_t old_zip = GetU64(base->data() + *end - kTrailerSize);
        if (old_zip > *end - kTrailerSize) return false;  // a broken bundle: not a base we understand
        *end -= kTrailerSize + old_zip;
    }

    std::string out = base->substr(0, static_cast<std::size_t>(*end));
    // Frees the base before out grows, so the two large buffers are not both held during the
    // appends.
    base.reset();
    out += zip_bytes;
    PutU64(out, zip_bytes.size());
    out.append(kBundleMagic, kMagicSize);
    if (footer) {
        // The signature covered the base's bytes; the branded copy must be signed anew.
        Footer carried;
        std::memcpy(carried.version, footer->version, sizeof carried.version);
        out += EncodeFooter(carried);
    }
    return WriteExecutableReplace(out_path, out);
}

std::optional<std::string> BuildBundleZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return std::nullopt;
    }
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (!za) {
        zip_source_free(src);
        return std::nullopt;
    }
    zip_source_keep(src);  // the archive writes into it on close; we read it afterwards
    bool ok = true;
    for (const auto& [name, bytes] : entries) {
        // The bytes are borrowed, not copied, and are read when zip_close writes the archive, so
        // entries must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        if (!data || zip_file_add(za, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
            // zip_file_add takes over the source only when it succeeds.
            if (data) zip_source_free(data);
            ok = false;
            break;
        }
    }
    if (!ok) {
        zip_discard(za);
        // Releases the extra reference taken by zip_source_keep; zip_discard has dropped the
        // archive's own. Every exit from here on needs this call.
        zip_source_free(src);
        return std::nullopt;
    }
    if (zip_close(za) != 0) {
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(za);
        zip_source_free(src);
        return std::nullopt;
    }
    std::optional<std::string> result;
    if (zip_source_open(src) == 0) {
        // Seeking to the end and asking for the position gives the finished archive's size; a read
        // that returns any other count yields nullopt.
        if (zip_source_seek(src, 0, SEEK_END) == 0) {
            zip_int64_t size = zip_source_tell(src);
            if (size >= 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
                std::string bytes(static_cast<std::size_t>(size), '\0');
                if (zip_source_read(src, bytes.data(), bytes.size()) == size) result = std::move(bytes);
            }
        }
        zip_source_close(src);
    }
    zip_source_free(src);
    return result;
}

}  // namespace orb::platform

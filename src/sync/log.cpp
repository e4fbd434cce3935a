/*
 * Reads and writes a shared folder in which a device's files lie under devices/<id>: numbered
 * segments of records, content files, snapshots and one acknowledgement file. LogWriter appends a
 * device's own records, and FolderReader polls the other devices, keeping one cursor for each.
 * Segments, snapshots and acknowledgements share one line format: a plain header, then checksummed
 * lines that are sealed when the folder has a key. A content file is stored before the line that
 * names it. Snapshots stand in for old segments, and compact() removes a segment only once a
 * snapshot covers it and the other devices have acknowledged it.
 */
#include "sync/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "sync/fields.h"

namespace tessarin::sync {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEADER_FILE = "tessarin-sync.json";
constexpr std::string_view ACK_FILE = "acks.jsonl";

// --- Files ---

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string device_dir(const std::string& folder, const std::string& device) { return folder + "/devices/" + device; }

// Padding makes alphabetical order equal numeric order, which users of names_in rely on: 7 with
// width 8 gives 00000007.jsonl. A number with more digits than the width is not cut, and
// digits_then then rejects the name.
std::string number_name(int64_t n, int width, std::string_view suffix) {
    std::string digits = std::to_string(n);
    if (int(digits.size()) < width) digits.insert(0, size_t(width) - digits.size(), '0');
    return digits + std::string(suffix);
}

bool digits_then(std::string_view name, size_t width, std::string_view suffix) {
    // The exact length is tested first, which keeps begin() + width inside the name.
    return name.size() == width + suffix.size() && name.ends_with(suffix) &&
           std::all_of(name.begin(), name.begin() + long(width), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t leading_number(std::string_view name) {
    int64_t n = 0;
    // Parsing stops at the first character that is not a digit, and n stays 0 when there is none.
    // Callers check the shape of the name beforehand.
    std::from_chars(name.data(), name.data() + name.size(), n);
    return n;
}

// A directory that cannot be opened gives an empty list. Entries such as "." and temporary files
// are included, so callers filter by name.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order. Callers depend on ascending names to find the newest file or to
    // walk segments in sequence.
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> read_file(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::failure(errno_text("cannot read " + path));
    std::string out;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before close, which could change errno.
            Result<std::string> r = Result<std::string>::failure(errno_text("cannot read " + path));
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        out.append(buffer, size_t(n));
        // The limit is checked after each block, so memory use passes it by at most 64 KiB. A file
        // over the limit is an error, not a shortened result.
        if (out.size() > limit) {
            ::close(fd);
            return Result<std::string>::failure(path + " is larger than its limit");
        }
    }
    ::close(fd);
    return out;
}

// Returns at most limit bytes from offset on, possibly fewer. Unlike read_file it does not fail on
// a long file, because the caller moves its own offset and comes back for the rest.
Result<std::string> read_from(const std::string& path, uint64_t offset, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::failure(errno_text("cannot read " + path));
    struct stat st {};
    // A file shorter than the offset gives an empty result, not an error; read_device then finds
    // no further lines in it.
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) < offset) {
        ::close(fd);
        return std::string();
    }
    std::string out(std::min<uint64_t>(uint64_t(st.st_size) - offset, limit), '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    // If the file shrank or a read failed part way, the zero bytes that were never filled are
    // dropped here.
    out.resize(done);
    return out;
}

// Repeats until every byte is taken, since write may accept only a part. After a failure some of
// the bytes may already be in the file.
Status write_all(int fd, std::string_view bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Status::failure(errno_text("cannot write " + path));
        done += size_t(n);
    }
    return {};
}

// A file's own fsync does not cover its name, so the directory is synced after an entry is created
// or renamed. Only failing to open the directory is reported.
Status sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::failure(errno_text("cannot open " + dir));
    ::fsync(fd);
    ::close(fd);
    return {};
}

Status make_dirs(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Status::failure("cannot create " + dir + ": " + ec.message());
    return {};
}

// Writes a whole file under a temporary name our readers ignore, syncs it and
// renames it into place (replacing, or only when absent).
Status write_file_atomically(const std::string& path, std::string_view bytes, bool replace) {
    const fs::path target(path);
    // The temporary file shares the target's directory because rename and link cannot cross file
    // systems. Its name matches none of the segment, snapshot or content file patterns.
    const std::string temp = (target.parent_path() / (".tessarin-" + random_hex(8) + ".tmp")).string();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Status::failure(errno_text("cannot create " + temp));
    Status s = write_all(fd, bytes, temp);
    if (s && ::fsync(fd) != 0) s = Status::failure(errno_text("cannot sync " + temp));
    ::close(fd);
    if (s) {
        // rename replaces an existing file, while link refuses with EEXIST. That refusal counts as
        // success: with replace false, the file that was there first stays and these bytes are
        // dropped.
        const int rc = replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
        if (rc != 0 && !(errno == EEXIST && !replace)) s = Status::failure(errno_text("cannot write " + path));
    }
    // After link the temporary name is a second name for the same file and has to go. After a
    // successful rename it no longer exists.
    if (!s || !replace) ::unlink(temp.c_str());
    if (s) s = sync_dir(target.parent_path().string());
    return s;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return buffer;
}

// --- Lines: PAYLOAD, a space, 16 hexadecimal digits of checksum, a line feed ---

std::string frame(std::string_view payload) {
    // Readers split files at line feeds, so a payload must not contain one. Compact JSON escapes
    // them inside strings, and sealed payloads are turned into base64.
    std::string line(payload);
    line += ' ';
    line += checksum(payload);
    line += '\n';
    return line;
}

// The payload of a complete line (without its line feed), or nullopt when its checksum fails.
std::optional<std::string_view> unframe(std::string_view line) {
    // The search runs from the end because a plain JSON payload may itself contain spaces. The
    // separating space and 16 digits make up the 17 characters expected after the payload.
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos || line.size() - space != 17) return std::nullopt;
    std::string_view payload = line.substr(0, space);
    if (checksum(payload) != line.substr(space + 1)) return std::nullopt;
    return payload;
}

std::string context_of(std::string_view kind, const std::string& device, int64_t number, int64_t line) {
    return std::string(kind) + "/" + device + "/" + std::to_string(number) + "/" + std::to_string(line);
}

// Sealed bytes may include line feeds, so they travel as base64. Without a key the text is stored
// as it is.
std::string seal_payload(const std::optional<Key>& key, const std::string& plain, const std::string& context) {
    return key ? to_base64(seal(*key, plain, context)) : plain;
}

Result<std::string> open_payload(const std::optional<Key>& key, std::string_view payload, const std::string& context) {
    if (!key) return std::string(payload);
    std::optional<std::string> sealed = from_base64(payload);
    if (!sealed) return Result<std::string>::failure("a sealed line is not base64");
    return open_sealed(*key, *sealed, context);
}

std::string header_line(std::string_view kind, const std::string& device, int64_t number, bool encrypted) {
    // The header is framed but not sealed, so a reader can check the format, version and
    // encryption before it opens any other line.
    json h = {{"format", FORMAT_NAME}, {"version", FORMAT_VERSION}, {"kind", kind},
              {"device", device},     {"number", number},          {"encrypted", encrypted}};
    return frame(h.dump());
}

// Checks a file's first line. `where` names the file in messages.
Status check_header(std::string_view payload, std::string_view kind, const std::string& device, int64_t number,
                    bool have_key, const std::string& where) {
    try {
        const json h = fields::parse_limited(payload);
        if (!h.is_object() || h.value("format", "") != FORMAT_NAME) return Status::failure(where + " is not a Tessarin sync file");
        // The version is judged before the other fields, so a file from a newer format leads to
        // the advice to update and not to a complaint about its contents.
        const int64_t version = fields::whole(fields::need(h, "version"), "'version'", 1);
        if (version > FORMAT_VERSION)
            return Status::failure(where + " was written by a newer Tessarin (sync format version " +
                                   std::to_string(version) + ", this one reads " + std::to_string(FORMAT_VERSION) +
                                   "): update Tessarin on this machine");
        // Kind, device and number must agree with where the file was found, so a file copied under
        // another name or into another device's directory is refused.
        if (h.value("kind", "") != kind || h.value("device", "") != device || h.value("number", int64_t(-1)) != number)
            return Status::failure(where + " has a header that does not match its name");
        const bool encrypted = h.value("encrypted", false);
        // Header and key must agree in both directions, because open_payload goes by whether a key
        // is present and not by what the header says.
        if (encrypted && !have_key) return Status::failure(where + " is encrypted and no key is set up for this folder");
        if (!encrypted && have_key) return Status::failure(where + " is not encrypted in an encrypted folder; not trusted");
        return {};
    } catch (const fields::Fault& f) {
        return Status::failure(where + ": header " + f.message);
    } catch (const json::exception& e) {
        return Status::failure(where + ": header " + e.what());
    }
}

// Loads a content file and checks it against its name.
enum class BlobState { ok, missing, bad };
// Fills version.content from the file named by version.blob. A missing file is kept apart from a
// bad one because it may still arrive; problem is set only for a bad one.
BlobState load_blob(const std::string& folder, const std::string& device, const std::optional<Key>& key,
                    Version& version, std::string* problem) {
    const std::string path = device_dir(folder, device) + "/blobs/" + version.blob;
    if (::access(path.c_str(), F_OK) != 0) return BlobState::missing;
    Result<std::string> bytes = read_file(path, BLOB_LIMIT + 1024);
    if (!bytes) {
        *problem = bytes.error();
        return BlobState::bad;
    }
    std::string content;
    if (key) {
        Result<std::string> plain = open_sealed(*key, *bytes, "blob/" + version.blob);
        if (!plain) {
            *problem = "content file " + version.blob + " of device " + device + ": " + plain.error();
            return BlobState::bad;
        }
        content = std::move(*plain);
    } else {
        content = std::move(*bytes);
    }
    // The name is derived from the content, and from the key when there is one, so computing it
    // again detects a file that was changed, cut short or stored under the wrong name.
    if (content_name(content, key ? &*key : nullptr) != version.blob) {
        *problem = "content file " + version.blob + " of device " + device + " does not match its name";
        return BlobState::bad;
    }
    version.content = std::move(content);
    return BlobState::ok;
}

// Sets version.blob, which must happen before the record or state is encoded. Equal content under
// the same key gives the same name, so a file already present is kept and nothing is written.
Status store_blob(const std::string& dir, const std::optional<Key>& key, Version& version) {
    version.blob = content_name(version.content, key ? &*key : nullptr);
    const std::string path = dir + "/blobs/" + version.blob;
    if (::access(path.c_str(), F_OK) == 0) return {};
    const std::string bytes = key ? seal(*key, version.content, "blob/" + version.blob) : version.content;
    return write_file_atomically(path, bytes, false);
}

// A framed file read whole: the header checked, each line opened.
struct FramedFile {
    std::vector<std::string> lines;  // payloads after the header, opened
    bool complete_tail = true;       // the file ends with a line feed
};

Result<FramedFile> read_framed(const std::string& path, std::string_view kind, const std::string& device,
                               int64_t number, const std::optional<Key>& key, size_t limit) {
    // Any complete line with a bad checksum, or one that does not open, fails the whole file. Text
    // after the last line feed is no error: it is left out, and complete_tail tells the caller
    // about it.
    Result<std::string> text = read_file(path, limit);
    if (!text) return Result<FramedFile>::failure(text.error());
    FramedFile out;
    std::string_view rest = *text;
    int64_t index = 0;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            out.complete_tail = false;
            break;
        }
        std::optional<std::string_view> payload = unframe(rest.substr(0, nl));
        // index counts from 0 for the header, while messages count lines from 1.
        if (!payload) return Result<FramedFile>::failure(path + ": line " + std::to_string(index + 1) + " fails its checksum");
        if (index == 0) {
            if (Status s = check_header(*payload, kind, device, number, key.has_value(), path); !s)
                return Result<FramedFile>::failure(s.error());
        } else {
            Result<std::string> plain = open_payload(key, *payload, context_of(kind, device, number, index));
            if (!plain) return Result<FramedFile>::failure(path + ": line " + std::to_string(index + 1) + " " + plain.error());
            out.lines.push_back(std::move(*plain));
        }
        rest.remove_prefix(nl + 1);
        ++index;
    }
    // Reached when the file is empty or holds only the beginning of its header line.
    if (index == 0) return Result<FramedFile>::failure(path + " has no header yet");
    return out;
}

std::optional<int64_t> json_int(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

}  // namespace

// --- Folder header ---

bool is_segment_name(std::string_view name) { return digits_then(name, 8, ".jsonl"); }
// Sixteen digits here against eight for segments, so no name can pass both tests.
bool is_snapshot_name(std::string_view name) { return digits_then(name, 16, ".jsonl"); }
bool is_blob_name(std::string_view name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_device_id() { return random_hex(16); }

Result<FolderHeader> read_folder_header(const std::string& folder) {
    const std::string path = folder + "/" + std::string(HEADER_FILE);
    Result<std::string> text = read_file(path, 1 << 16);
    if (!text) return Result<FolderHeader>::failure(text.error());
    try {
        const json h = fields::parse_limited(*text);
        if (!h.is_object() || h.value("format", "") != FORMAT_NAME)
            return Result<FolderHeader>::failure(path + " is not a Tessarin sync folder's header");
        FolderHeader out;
        out.version = int(fields::whole(fields::need(h, "version"), "'version'", 1));
        if (out.version > FORMAT_VERSION)
            return Result<FolderHeader>::failure("the sync folder was set up by a newer Tessarin (sync format version " +
                                                 std::to_string(out.version) + "): update Tessarin on this machine");
        out.folder_id = fields::text(h, "folder");
        // The folder id has the same shape as a device id: create_folder and new_device_id both
        // use random_hex(16).
        if (!is_device_id(out.folder_id)) return Result<FolderHeader>::failure(path + ": 'folder' is not an id");
        // The field must be present. A null value marks an unencrypted folder and leaves keying
        // unset; a missing field throws and is reported as a damaged header.
        const json& e = fields::need(h, "encryption");
        if (!e.is_null()) {
            Keying k;
            std::optional<std::string> salt = from_base64(fields::text(e, "salt"));
            std::optional<std::string> check = from_base64(fields::text(e, "check"));
            // The values are only decoded here. Whether a passphrase matches the check value is
            // not tested by this function.
            if (!salt || !check || fields::text(e, "kdf") != "argon2id13")
                return Result<FolderHeader>::failure(path + ": the encryption settings are not readable");
            k.salt = *salt;
            k.check = *check;
            k.cost.opslimit = uint64_t(fields::whole(fields::need(e, "opslimit"), "'opslimit'", 1));
            k.cost.memlimit = uint64_t(fields::whole(fields::need(e, "memlimit"), "'memlimit'", 1));
            out.keying = std::move(k);
        }
        return out;
    } catch (const fields::Fault& f) {
        return Result<FolderHeader>::failure(path + ": " + f.message);
    } catch (const json::exception& e) {
        return Result<FolderHeader>::failure(path + ": " + e.what());
    }
}

Result<FolderHeader> create_folder(const std::string& folder, const std::optional<Keying>& keying) {
    // The devices directory is made first, so the folder itself exists before the header file is
    // written into it.
    if (Status s = make_dirs(folder + "/devices"); !s) return Result<FolderHeader>::failure(s.error());
    json encryption = nullptr;
    if (keying)
        encryption = {{"kdf", "argon2id13"},
                      {"salt", to_base64(keying->salt)},
                      {"opslimit", keying->cost.opslimit},
                      {"memlimit", keying->cost.memlimit},
                      {"check", to_base64(keying->check)}};
    json h = {{"format", FORMAT_NAME}, {"version", FORMAT_VERSION}, {"folder", random_hex(16)}, {"encryption", encryption}};
    // With replace false an existing header wins. If another device has already set the folder up,
    // this call leaves that header alone.
    if (Status s = write_file_atomically(folder + "/" + std::string(HEADER_FILE), h.dump() + "\n", false); !s)
        return Result<FolderHeader>::failure(s.error());
    // Reading the header back returns what is really in the folder, which may carry another folder
    // id and keying than the ones offered here. Callers must go on with the result, not with their
    // argument.
    return read_folder_header(folder);
}

// --- Writer ---

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& folder, const std::string& device,
                                                   std::optional<Key> key, WriterOptions options) {
    using R = Result<std::unique_ptr<LogWriter>>;
    // The id becomes part of a path, so its form is checked before any directory is made.
    if (!is_device_id(device)) return R::failure("not a device id: " + device);
    std::unique_ptr<LogWriter> w(new LogWriter());
    w->dir_ = device_dir(folder, device);
    w->device_ = device;
    w->key_ = std::move(key);
    w->options_ = options;
    for (const char* sub : {"/segments", "/blobs", "/snapshots"})
        if (Status s = make_dirs(w->dir_ + sub); !s) return R::failure(s.error());

    // The last sequence number is worked out from the files themselves, and append() continues
    // from it.
    Result<int64_t> last = folder_sequence(folder, device, w->key_);
    if (!last) return R::failure(last.error());
    w->last_seq_ = *last;
    int64_t newest = 0;
    for (const std::string& name : names_in(w->dir_ + "/segments"))
        if (is_segment_name(name)) newest = std::max(newest, leading_number(name));
    // Without a segment, segment_ and fd_ are left untouched and the first append creates one.
    if (newest == 0) return w;

    // Carry on in the newest segment, without a line a crash cut short.
    const std::string path = w->dir_ + "/segments/" + number_name(newest, 8, ".jsonl");
    Result<std::string> text = read_file(path, RECORD_LIMIT + options.segment_limit);
    if (!text) return R::failure(text.error());
    // Everything up to and including the last line feed is kept: in "ab\ncd" that is 3 bytes.
    const size_t keep = text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1;
    if (keep == 0) {
        ::unlink(path.c_str());  // not even its header: it was never read
        w->segment_ = newest - 1;
        return w;
    }
    w->fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (w->fd_ < 0) return R::failure(errno_text("cannot open " + path));
    // The fragment must be gone before the next append, or the new record would be joined to it
    // and the combined line would fail its checksum.
    if (keep < text->size() && (::ftruncate(w->fd_, off_t(keep)) != 0 || ::fsync(w->fd_) != 0))
        return R::failure(errno_text("cannot cut the unfinished line off " + path));
    w->segment_ = newest;
    w->segment_size_ = keep;
    // The count includes the header, so it is also the index of the next line: a header and three
    // records give 4, the number append() puts into the next line's context.
    w->segment_lines_ = int64_t(std::count(text->begin(), text->begin() + long(keep), '\n'));
    return w;
}

LogWriter::~LogWriter() {
    // No buffered records are lost here, since append() flushes before it returns success.
    if (fd_ >= 0) ::close(fd_);
}

Status LogWriter::start_segment() {
    // Pending lines belong to the segment being closed, so append() flushes them before it calls
    // this.
    if (fd_ >= 0) ::close(fd_);
    ++segment_;
    const std::string path = dir_ + "/segments/" + number_name(segment_, 8, ".jsonl");
    // O_EXCL makes an existing file of this number an error instead of appending a second header
    // to it.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return Status::failure(errno_text("cannot create " + path));
    const std::string header = header_line("segment", device_, segment_, key_.has_value());
    if (Status s = write_all(fd_, header, path); !s) return s;
    segment_size_ = header.size();
    segment_lines_ = 1;
    // Makes the new file's name durable. The header's bytes are synced together with the first
    // records, in append().
    return sync_dir(dir_ + "/segments");
}

Status LogWriter::append(std::vector<Record>& records) {
    bool blobs = false;
    // Checks the batch and stores its content files before any line is written. After record 7 a
    // batch of three must be numbered 8, 9 and 10; the pointer difference is the record's index in
    // the batch.
    for (Record& r : records) {
        if (r.device != device_ || r.seq != last_seq_ + 1 + (&r - records.data()))
            return Status::failure("record " + std::to_string(r.seq) + " does not follow the log's " + std::to_string(last_seq_));
        if (r.version && r.version->content_type != "text") {
            // Content goes to disk ahead of the record that names it, so a crash in between leaves
            // at most an unused content file. store_blob also fills in the blob name that
            // encode_record needs below.
            if (Status s = store_blob(dir_, key_, *r.version); !s) return s;
            blobs = true;
        }
    }
    if (blobs) sync_dir(dir_ + "/blobs");

    std::string pending;
    // Lines are gathered in pending and written with one sync, so a batch that fits in one segment
    // costs a single fsync of the log. The buffer is cleared only once the sync has succeeded.
    auto flush = [&]() -> Status {
        if (pending.empty()) return {};
        if (Status s = write_all(fd_, pending, dir_); !s) return s;
        if (::fsync(fd_) != 0) return Status::failure(errno_text("cannot sync the log"));
        pending.clear();
        return {};
    };
    for (const Record& r : records) {
        const std::string plain = encode_record(r);
        // Starts a new segment when there is none or this record would pass the limit. Asking for
        // more than one line means that a record larger than the limit still gets a segment,
        // instead of leaving one with only a header. The plain length is used, so sealing and
        // framing can carry a segment somewhat past the limit.
        if (fd_ < 0 || (segment_lines_ > 1 && segment_size_ + plain.size() > options_.segment_limit)) {
            if (Status s = flush(); !s) return s;
            if (Status s = start_segment(); !s) return s;
        }
        // Sealed only after a possible change of segment, because the segment number and line
        // index are part of the context.
        const std::string line = frame(seal_payload(key_, plain, context_of("segment", device_, segment_, segment_lines_)));
        pending += line;
        segment_size_ += line.size();
        ++segment_lines_;
        last_seq_ = r.seq;
    }
    return flush();
}

// --- Reader ---

struct FolderReader::Cursor {
    // The next record to hand out. Lower numbered records met in a segment are passed over, so
    // starting in the middle of one works.
    int64_t next_seq = 1;
    int64_t segment = 0;  // 0: find the segment holding next_seq
    uint64_t offset = 0;  // bytes of the segment consumed
    int64_t line = 0;     // lines of the segment consumed
};

FolderReader::FolderReader(std::string folder, std::string own_device, std::optional<Key> key)
    : folder_(std::move(folder)), own_(std::move(own_device)), key_(std::move(key)) {}

FolderReader::~FolderReader() = default;

void FolderReader::start_after(const std::string& device, int64_t seq) {
    // A fresh cursor has segment 0, which makes the next poll search for the right segment. With
    // seq 40, as after a snapshot covering 40 records, the next record wanted is 41.
    auto c = std::make_unique<Cursor>();
    c->next_seq = seq + 1;
    cursors_[device] = std::move(c);
}

int64_t FolderReader::position(const std::string& device) const {
    auto it = cursors_.find(device);
    // The last record handed out, or 0 for a device without a cursor.
    return it == cursors_.end() ? 0 : it->second->next_seq - 1;
}

std::vector<std::string> FolderReader::devices() const {
    std::vector<std::string> out;
    for (const std::string& name : names_in(folder_ + "/devices"))
        if (is_device_id(name)) out.push_back(name);
    return out;
}

// The limit is shared by all devices, taken in order of their ids: with a limit of 100, a first
// device that yields 100 leaves the others for a later poll. Cursors move on as records are
// returned, so a caller that could not apply them must go back with start_after.
std::vector<DeviceRead> FolderReader::poll(size_t limit) {
    std::vector<DeviceRead> out;
    size_t taken = 0;
    for (const std::string& device : devices()) {
        if (device == own_ || taken >= limit) continue;
        auto& cursor = cursors_[device];
        if (!cursor) cursor = std::make_unique<Cursor>();
        DeviceRead read;
        read.device = device;
        read_device(device, *cursor, read, limit - taken);
        taken += read.records.size();
        // Devices with no records and no condition to report are left out of the result.
        if (!read.records.empty() || read.waiting || read.needs_snapshot || !read.error.empty())
            out.push_back(std::move(read));
    }
    return out;
}

// Works in two stages: a cursor without a segment is first given one, then lines are taken from
// its offset until the limit, the end of the log or a problem. The cursor passes a line only after
// that line was handled, so a return part way leaves it to be read again.
void FolderReader::read_device(const std::string& device, Cursor& c, DeviceRead& out, size_t limit) {
    const std::string dir = device_dir(folder_, device) + "/segments/";
    std::vector<int64_t> segments;
    for (const std::string& name : names_in(dir))
        if (is_segment_name(name)) segments.push_back(leading_number(name));
    if (segments.empty()) return;

    if (c.segment == 0) {
        // The newest segment whose first record is at or before the one wanted.
        bool unreadable = false;
        for (int64_t n : segments) {
            const std::string path = dir + number_name(n, 8, ".jsonl");
            // Only the start of each file is read, since the search needs just the header and the
            // first record.
            Result<std::string> head = read_from(path, 0, RECORD_LIMIT * 2);
            std::optional<Record> first;
            if (head) {
                std::string_view text = *head;
                const size_t a = text.find('\n');
                const size_t b = a == std::string_view::npos ? a : text.find('\n', a + 1);
                std::optional<std::string_view> payload;
                // a ends the header line and b the one after it, so the text between them is the
                // segment's first record.
                if (b != std::string_view::npos) payload = unframe(text.substr(a + 1, b - a - 1));
                Result<std::string> plain = payload ? open_payload(key_, *payload, context_of("segment", device, n, 1))
                                                    : Result<std::string>::failure("");
                if (plain) {
                    Result<Record> r = decode_record(*plain);
                    if (r) first = std::move(*r);
                }
            }
            if (!first) {
                // Not complete yet, or faulty: the line-by-line read below tells which.
                unreadable = true;
                // An earlier segment that starts at or before the wanted record stays chosen. This
                // one is taken only when there is none.
                if (c.segment == 0) c.segment = n;
                break;
            }
            // With segments starting at records 1, 50 and 90 and record 60 wanted, the third ends
            // the search and the second stays chosen. Its records 50 to 59 are then passed over
            // below.
            if (first->seq > c.next_seq) break;
            c.segment = n;
        }
        if (c.segment == 0) {
            // Every segment starts after the record wanted: those were removed.
            if (!unreadable) out.needs_snapshot = true;
            return;
        }
        c.offset = 0;
        c.line = 0;
    }

    while (out.records.size() < limit) {
        const std::string path = dir + number_name(c.segment, 8, ".jsonl");
        // Whether a later segment exists decides what the end of this one means: the end of the
        // log, or a step to the next file.
        const bool has_next = std::find_if(segments.begin(), segments.end(), [&](int64_t n) { return n > c.segment; }) !=
                              segments.end();
        if (::access(path.c_str(), F_OK) != 0) {
            out.needs_snapshot = true;  // removed under us: covered by a snapshot
            return;
        }
        // Reading starts where the cursor stopped, so lines consumed by earlier polls are not read
        // again.
        Result<std::string> text = read_from(path, c.offset, SEGMENT_LIMIT + 2 * RECORD_LIMIT);
        if (!text) {
            out.error = text.error();
            return;
        }
        std::string_view rest = *text;
        const std::string where = "segment " + std::to_string(c.segment) + " of device " + device;
        while (out.records.size() < limit) {
            const size_t nl = rest.find('\n');
            // A line without its line feed is unfinished. The offset stays in front of it, and a
            // later poll reads it from its start.
            if (nl == std::string_view::npos) break;
            std::optional<std::string_view> payload = unframe(rest.substr(0, nl));
            if (!payload) {
                out.waiting = true;  // torn, or still being copied
                return;
            }
            if (c.line == 0) {
                if (Status s = check_header(*payload, "segment", device, c.segment, key_.has_value(), where); !s) {
                    out.error = s.error();
                    return;
                }
            } else {
                Result<std::string> plain = open_payload(key_, *payload, context_of("segment", device, c.segment, c.line));
                if (!plain) {
                    out.error = where + ", line " + std::to_string(c.line + 1) + ": " + plain.error();
                    return;
                }
                Result<Record> r = decode_record(*plain);
                if (!r) {
                    out.error = where + ", line " + std::to_string(c.line + 1) + ": " + r.error();
                    return;
                }
                if (r->device != device) {
                    out.error = where + " holds a record of another device";
                    return;
                }
                // A gap is an error, because handing out record 12 after record 10 would lose
                // record 11 without notice. A number below next_seq is a record already covered
                // and is passed over.
                if (r->seq > c.next_seq) {
                    out.error = where + " skips from record " + std::to_string(c.next_seq - 1) + " to " + std::to_string(r->seq);
                    return;
                }
                if (r->seq == c.next_seq) {
                    if (r->version && r->version->content_type != "text") {
                        std::string problem;
                        switch (load_blob(folder_, device, key_, *r->version, &problem)) {
                            case BlobState::ok: break;
                            // The line can reach this machine before the content file it names.
                            // Returning before next_seq and offset move means that the same record
                            // is tried again at the next poll.
                            case BlobState::missing: out.waiting = true; return;
                            case BlobState::bad: out.error = problem; return;
                        }
                    }
                    out.records.push_back(std::move(*r));
                    ++c.next_seq;
                }
            }
            rest.remove_prefix(nl + 1);
            // The offset counts the line feed as well, so it points at the start of the next line.
            c.offset += nl + 1;
            ++c.line;
        }
        // With the limit reached, text left in rest may be complete lines, so nothing is concluded
        // from it about the end of the segment.
        if (out.records.size() >= limit) return;
        if (!rest.empty() || !has_next) {
            // An unfinished line in a segment that has a successor means that the file has not
            // arrived whole. In the newest segment it may simply be a record being written, and it
            // is not reported.
            if (!rest.empty() && has_next) out.waiting = true;
            return;
        }
        // This segment is done: the next one follows.
        c.segment = *std::find_if(segments.begin(), segments.end(), [&](int64_t n) { return n > c.segment; });
        c.offset = 0;
        c.line = 0;
    }
}

// Finds the last record of a device's log. The snapshot's number is the starting value because the
// segments it covers may have been removed.
Result<int64_t> folder_sequence(const std::string& folder, const std::string& device, const std::optional<Key>& key) {
    int64_t seq = 0;
    for (const SnapshotInfo& s : list_snapshots(folder))
        if (s.device == device) seq = s.seq;
    // The newest segment that holds a record ends the log.
    const std::string dir = device_dir(folder, device) + "/segments/";
    std::vector<std::string> names = names_in(dir);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!is_segment_name(*it)) continue;
        Result<FramedFile> file =
            read_framed(dir + *it, "segment", device, leading_number(*it), key, SEGMENT_LIMIT + 2 * RECORD_LIMIT);
        if (!file) return Result<int64_t>::failure(file.error());
        // A segment with a header but no complete record says nothing about the sequence, so the
        // one before it is tried.
        if (file->lines.empty()) continue;
        Result<Record> last = decode_record(file->lines.back());
        if (!last) return Result<int64_t>::failure(dir + *it + ": " + last.error());
        // With a snapshot at 40 and a last record 55 the answer is 55; with a last record 35 it is
        // 40.
        return std::max(seq, last->seq);
    }
    return seq;
}

// Lists segments in ascending order with the range of records each holds, the order
// removable_segments depends on. Every record is decoded, and one bad line fails the whole list.
Result<std::vector<SegmentInfo>> list_segments(const std::string& folder, const std::string& device,
                                               const std::optional<Key>& key) {
    using R = Result<std::vector<SegmentInfo>>;
    const std::string dir = device_dir(folder, device) + "/segments/";
    std::vector<SegmentInfo> out;
    for (const std::string& name : names_in(dir)) {
        if (!is_segment_name(name)) continue;
        SegmentInfo info;
        info.number = leading_number(name);
        info.path = dir + name;
        Result<FramedFile> file = read_framed(info.path, "segment", device, info.number, key, SEGMENT_LIMIT + 2 * RECORD_LIMIT);
        if (!file) return R::failure(file.error());
        for (const std::string& line : file->lines) {
            Result<Record> r = decode_record(line);
            if (!r) return R::failure(info.path + ": " + r.error());
            if (!info.first_seq) info.first_seq = r->seq;
            info.last_seq = r->seq;
        }
        // A segment without a complete record has no range and is left out.
        if (info.first_seq) out.push_back(std::move(info));
    }
    return out;
}

// --- Snapshots ---

Status write_snapshot(const std::string& folder, const std::string& device, const std::optional<Key>& key,
                      const std::map<std::string, int64_t>& covers, const std::function<bool(DecodedState&)>& next) {
    // Writes the header, a line with the covered sequences, one line for each state and a closing
    // line with their count. The reader uses that count to tell a whole snapshot from one that is
    // still arriving.
    const std::string dir = device_dir(folder, device);
    for (const char* sub : {"/snapshots", "/blobs"})
        if (Status s = make_dirs(dir + sub); !s) return s;
    auto own = covers.find(device);
    // The file is named after the writing device's own covered sequence, or 0 when covers does not
    // mention it.
    const int64_t seq = own == covers.end() ? 0 : own->second;
    const std::string path = dir + "/snapshots/" + number_name(seq, 16, ".jsonl");
    const std::string temp = dir + "/snapshots/.tessarin-" + random_hex(8) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Status::failure(errno_text("cannot create " + temp));
    std::string out = header_line("snapshot", device, seq, key.has_value());
    int64_t line = 1;
    // line starts at 1, after the header, and rises with each call, giving the same index that
    // read_framed counts when it opens the lines.
    auto add = [&](const std::string& plain) { out += frame(seal_payload(key, plain, context_of("snapshot", device, seq, line++))); };
    add(json{{"covers", covers}}.dump());
    Status status;
    DecodedState state;
    int64_t count = 0;
    // Asks next for states until it returns false, or until a write has failed. Each state must
    // carry exactly one of clip and tag: count rises once for each state, while the reader
    // compares it with the number of lines.
    while (status && next(state)) {
        if (state.clip) {
            // store_blob sets the blob name inside the state, so it has to run before
            // encode_state. A failure ends the outer loop through status as well.
            for (auto& [uid, v] : state.clip->versions)
                if (v.version.content_type != "text" && !(status = store_blob(dir, key, v.version))) break;
            add(encode_state(*state.clip));
        }
        if (state.tag) add(encode_state(*state.tag));
        ++count;
        // Clears the state, so that a tag does not go out again with the clip before it.
        state = {};
        // Writing out at about 1 MiB keeps the whole snapshot from building up in memory.
        if (out.size() >= (1 << 20)) {
            status = write_all(fd, out, temp);
            out.clear();
        }
    }
    add(json{{"end", count}}.dump());
    if (status) status = write_all(fd, out, temp);
    // The content is synced before it gets its final name, so a snapshot name does not appear on
    // data that was not yet stored.
    if (status && ::fsync(fd) != 0) status = Status::failure(errno_text("cannot sync " + temp));
    ::close(fd);
    if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = Status::failure(errno_text("cannot write " + path));
    if (!status) ::unlink(temp.c_str());
    else status = sync_dir(dir + "/snapshots");
    return status;
}

// Gives at most one entry for each device, its newest snapshot. It goes by file names alone, so an
// entry may still turn out to be incomplete when read.
std::vector<SnapshotInfo> list_snapshots(const std::string& folder) {
    std::vector<SnapshotInfo> out;
    for (const std::string& device : names_in(folder + "/devices")) {
        if (!is_device_id(device)) continue;
        const std::string dir = device_dir(folder, device) + "/snapshots/";
        std::optional<SnapshotInfo> newest;
        // Names arrive in ascending order, so the last match is the newest one.
        for (const std::string& name : names_in(dir))
            if (is_snapshot_name(name)) newest = SnapshotInfo{folder, device, leading_number(name), dir + name};
        if (newest) out.push_back(*newest);
    }
    return out;
}

Result<std::map<std::string, int64_t>> read_snapshot(const SnapshotInfo& snap, const std::optional<Key>& key,
                                                     const std::function<void(DecodedState&&)>& visit) {
    using R = Result<std::map<std::string, int64_t>>;
    Result<FramedFile> file = read_framed(snap.path, "snapshot", snap.device, snap.seq, key, SNAPSHOT_LIMIT);
    if (!file) return R::failure(file.error());
    // The two lines needed at the least are the covered sequences and the closing count, which is
    // what a snapshot without states consists of.
    if (!file->complete_tail || file->lines.size() < 2) return R::failure(snap.path + " is not complete yet");
    std::map<std::string, int64_t> covers;
    try {
        const json first = fields::parse_limited(file->lines.front());
        const json last = fields::parse_limited(file->lines.back());
        // With five lines, the first and last are set aside and the closing count must be 3. A
        // missing or non-integer count gives nullopt, which equals no number.
        if (!last.is_object() || json_int(last, "end") != int64_t(file->lines.size() - 2))
            return R::failure(snap.path + " is not complete yet");
        const json& c = fields::need(first, "covers");
        if (!c.is_object()) return R::failure(snap.path + ": 'covers' must be an object");
        for (const auto& [device, seq] : c.items()) {
            if (!is_device_id(device)) return R::failure(snap.path + ": 'covers' names a device badly");
            // These sequences are returned to the caller and tell from where each device's log is
            // still needed, as with start_after.
            covers[device] = fields::whole(seq, "a covered sequence", 0);
        }
    } catch (const fields::Fault& f) {
        return R::failure(snap.path + ": " + f.message);
    } catch (const json::exception& e) {
        return R::failure(snap.path + ": " + e.what());
    }
    // Every state is checked before the first is handed on.
    std::vector<DecodedState> states;
    // Skips the covers line at the front and the closing line at the back.
    for (size_t i = 1; i + 1 < file->lines.size(); ++i) {
        Result<DecodedState> s = decode_state(file->lines[i]);
        if (!s) return R::failure(snap.path + ": " + s.error());
        if (s->clip)
            for (auto& [uid, v] : s->clip->versions) {
                if (v.version.content_type == "text") continue;
                std::string problem;
                // There is no waiting state here as in poll: a missing content file fails the
                // whole call before visit has run, and a later attempt can succeed once the file
                // is there.
                switch (load_blob(snap.folder, snap.device, key, v.version, &problem)) {
                    case BlobState::ok: break;
                    case BlobState::missing: return R::failure(snap.path + " names a content file not here yet");
                    case BlobState::bad: return R::failure(problem);
                }
            }
        states.push_back(std::move(*s));
    }
    for (DecodedState& s : states) visit(std::move(s));
    return covers;
}

// --- Acknowledgements ---

Status write_ack(const std::string& folder, const std::optional<Key>& key, const Ack& ack) {
    // The acknowledgement is one small file, replaced as a whole each time, so readers find either
    // the previous one or the new one. It is not numbered, hence the 0 in its header and context.
    const std::string dir = device_dir(folder, ack.device);
    if (Status s = make_dirs(dir); !s) return s;
    json body = {{"device", ack.device}, {"name", ack.name}, {"at", ack.at.empty() ? utc_now() : ack.at}, {"applied", ack.applied}};
    std::string text = header_line("acks", ack.device, 0, key.has_value());
    // By default dump throws on text that is not valid UTF-8. The replace handler substitutes such
    // bytes, so an odd device name cannot stop the acknowledgement.
    text += frame(seal_payload(key, body.dump(-1, ' ', false, json::error_handler_t::replace), context_of("acks", ack.device, 0, 1)));
    return write_file_atomically(dir + "/" + std::string(ACK_FILE), text, true);
}

// One unreadable acknowledgement does not stop the others: its reason goes to faults, when the
// caller passed a list, and the loop goes on with the next device.
std::vector<Ack> read_acks(const std::string& folder, const std::optional<Key>& key, std::vector<std::string>* faults) {
    std::vector<Ack> out;
    for (const std::string& device : names_in(folder + "/devices")) {
        if (!is_device_id(device)) continue;
        const std::string path = device_dir(folder, device) + "/" + std::string(ACK_FILE);
        // A device that has not written an acknowledgement is no fault.
        if (::access(path.c_str(), F_OK) != 0) continue;
        Result<FramedFile> file = read_framed(path, "acks", device, 0, key, 1 << 20);
        auto fail = [&](const std::string& why) {
            if (faults) faults->push_back(why);
        };
        if (!file) {
            fail(file.error());
            continue;
        }
        // Exactly one line must follow the header.
        if (file->lines.size() != 1) {
            fail(path + " is not complete");
            continue;
        }
        try {
            const json body = fields::parse_limited(file->lines[0]);
            Ack ack;
            ack.device = fields::text(body, "device");
            // The body must name the device whose directory it lies in, so that one device's
            // progress is not credited to another. The Fault is caught below and becomes an entry
            // in faults.
            if (ack.device != device) throw fields::Fault{"names another device"};
            ack.name = fields::text(body, "name", TAG_NAME_LIMIT);
            ack.at = fields::time_text(body, "at");
            const json& applied = fields::need(body, "applied");
            if (!applied.is_object()) throw fields::Fault{"'applied' must be an object"};
            // Entries whose key is not a device id are ignored, while a bad number under a valid
            // id rejects the whole acknowledgement.
            for (const auto& [d, seq] : applied.items())
                if (is_device_id(d)) ack.applied[d] = fields::whole(seq, "an applied sequence", 0);
            out.push_back(std::move(ack));
        } catch (const fields::Fault& f) {
            fail(path + ": " + f.message);
        } catch (const json::exception& e) {
            fail(path + ": " + e.what());
        }
    }
    return out;
}

// --- Compaction ---

std::vector<SegmentInfo> removable_segments(const std::vector<SegmentInfo>& own, int64_t snapshot_seq,
                                            const std::vector<std::string>& other_devices,
                                            const std::map<std::string, int64_t>& acked_own_seq) {
    // A segment may go once its last record is covered by the snapshot and acknowledged by each
    // other device. With a snapshot at 80 and acknowledgements of 70 and 95, everyone is 70: of
    // segments ending at 30, 60 and 90 the first two are returned.
    std::vector<SegmentInfo> out;
    if (own.size() < 2) return out;
    int64_t everyone = snapshot_seq;
    for (const std::string& d : other_devices) {
        auto it = acked_own_seq.find(d);
        // A device without an acknowledgement counts as 0, which holds back all segments, since
        // records are numbered from 1.
        everyone = std::min(everyone, it == acked_own_seq.end() ? 0 : it->second);
    }
    // The last segment is kept even when it is covered, because LogWriter::open carries on in the
    // newest one. This needs own to be in ascending order.
    for (size_t i = 0; i + 1 < own.size(); ++i)
        if (own[i].last_seq <= everyone) out.push_back(own[i]);
    return out;
}

// Removes this device's covered segments and older snapshots and returns how many files went.
// Content files are left in place.
Result<int> compact(const std::string& folder, const std::string& device, const std::optional<Key>& key) {
    Result<std::vector<SegmentInfo>> segments = list_segments(folder, device, key);
    if (!segments) return Result<int>::failure(segments.error());
    // Without a snapshot this stays 0, and then neither a segment nor a snapshot qualifies for
    // removal.
    int64_t snapshot_seq = 0;
    for (const SnapshotInfo& s : list_snapshots(folder))
        if (s.device == device) snapshot_seq = s.seq;
    std::vector<std::string> others;
    // Goes by device directories and not by acknowledgements, so a device that has never
    // acknowledged is counted too.
    for (const std::string& d : names_in(folder + "/devices"))
        if (is_device_id(d) && d != device) others.push_back(d);
    std::map<std::string, int64_t> acked;
    // An acknowledgement that cannot be read is missing here, so its device counts as 0 and old
    // segments stay.
    for (const Ack& a : read_acks(folder, key))
        if (auto it = a.applied.find(device); it != a.applied.end()) acked[a.device] = it->second;
    int removed = 0;
    // A file that cannot be removed is not counted and does not stop the rest; a later run can try
    // it again.
    for (const SegmentInfo& s : removable_segments(*segments, snapshot_seq, others, acked))
        if (::unlink(s.path.c_str()) == 0) ++removed;
    const std::string snapshots = device_dir(folder, device) + "/snapshots/";
    // The newest snapshot equals snapshot_seq and so stays. Only lower numbers are deleted.
    for (const std::string& name : names_in(snapshots))
        if (is_snapshot_name(name) && leading_number(name) < snapshot_seq && ::unlink((snapshots + name).c_str()) == 0)
            ++removed;
    return removed;
}

// --- Status ---

SyncStatus describe(const std::string& folder, const std::string& device, const std::string& device_name,
                    const std::optional<Key>& key, const std::map<std::string, int64_t>& applied,
                    const std::string& last_error) {
    SyncStatus s;
    s.folder = folder;
    s.device = device;
    s.device_name = device_name;
    s.encrypted = key.has_value();
    s.last_error = last_error;
    std::map<std::string, std::string> names;
    for (const Ack& a : read_acks(folder, key)) names[a.device] = a.name;
    for (const std::string& d : names_in(folder + "/devices")) {
        if (!is_device_id(d) || d == device) continue;
        PeerStatus p;
        p.device = d;
        // A device without a readable acknowledgement gets an empty name.
        p.name = names[d];
        std::error_code ec;
        std::optional<fs::file_time_type> newest;
        // The newest modification time among the device's files serves as the time it was last
        // heard from. The first file found supplies the starting value, and a device without files
        // leaves last_heard unset.
        for (const auto& e : fs::recursive_directory_iterator(device_dir(folder, d), ec))
            if (e.is_regular_file(ec)) newest = std::max(newest.value_or(e.last_write_time(ec)), e.last_write_time(ec));
        if (newest) {
            // File times use their own clock, so they are converted to system time before being
            // formatted as UTC.
            const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(*newest));
            std::tm tm{};
            ::gmtime_r(&t, &tm);
            char buffer[32];
            std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
            p.last_heard = buffer;
        }
        auto it = applied.find(d);
        p.applied = it == applied.end() ? 0 : it->second;
        Result<int64_t> available = folder_sequence(folder, d, key);
        // When the log cannot be read, available is set to applied, so this peer adds nothing to
        // pending and the cause shows in last_error.
        p.available = available ? *available : p.applied;
        // An error passed in by the caller, or found at an earlier peer, is not overwritten.
        if (!available && s.last_error.empty()) s.last_error = available.error();
        // Available 120 and applied 100 add 20. If applied is the larger number the difference
        // counts as 0, so it does not reduce what other peers have pending.
        s.pending += std::max<int64_t>(0, p.available - p.applied);
        s.peers.push_back(std::move(p));
    }
    return s;
}

}  // namespace tessarin::sync

/*
 * Moves clips between the user's database and files, and starts the daily backup on a thread of
 * its own. An export goes through Output, which fills a partial file beside the target and renames
 * it once complete. An import reads its file twice: Survey checks and counts it, then the clips go
 * straight into the store or, when the user's own Tessarin holds the backend port, through
 * ServiceImport to that service. Faults come back as values, error strings or exceptions, and the
 * runners turn them into a message and an exit status.
 */
#include "launcher/data_commands.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/api.h"
#include "backend/archive.h"
#include "backend/backup.h"
#include "backend/private_files.h"
#include "backend/service.h"
#include "backend/store.h"
#include "backend_link/client.h"
#include "desktop/console.h"
#include "socket_owner/socket_owner.h"

namespace tessarin::launcher {

namespace {

using backend::ArchivedClip;

constexpr int64_t PROGRESS_ABOVE = 1000;
// Pieces of an import sent to a running service: small enough that one request
// holds its write lock for a short while.
constexpr int64_t BATCH_CLIPS = 1000;
constexpr size_t BATCH_BYTES = 4 << 20;
constexpr Millis BATCH_TIMEOUT{60000};
constexpr size_t READ_BUFFER = 1 << 20;

int fail(std::string_view command, const std::string& message) {
    print_error_line("tessarin " + std::string(command) + ": " + message);
    return 1;
}

int usage(const char* text) {
    print_error_line(std::string("usage: ") + text);
    return 2;
}

// "Exporting: 12000/100000 clips" on standard error, for more than 1,000 clips:
// rewritten in place on a terminal, a line per tenth otherwise.
class ProgressLine {
public:
    explicit ProgressLine(std::string verb) : verb_(std::move(verb)), tty_(::isatty(STDERR_FILENO)) {}
    ~ProgressLine() {
        if (tty_ && shown_) std::fputs("\n", stderr);
    }

    void update(int64_t done, int64_t total) {
        if (total <= PROGRESS_ABOVE) return;
        if (tty_) {
            const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch()).count();
            // Redraws at most once in 100 ms, but the final count is drawn however soon it follows
            // the one before.
            if (done != total && now_ms - last_ms_ < 100) return;
            last_ms_ = now_ms;
            std::fprintf(stderr, "\r%s: %lld/%lld clips", verb_.c_str(), static_cast<long long>(done),
                         static_cast<long long>(total));
        } else {
            // With a total of 100000, 12000 done gives tenth 1 and prints a line; 15000 gives 1
            // again and prints none. tenth_ starts at 0, so nothing appears before the first tenth
            // is reached. The check above keeps total from being zero here.
            int tenth = static_cast<int>(done * 10 / total);
            if (tenth == tenth_) return;
            tenth_ = tenth;
            std::fprintf(stderr, "%s: %lld/%lld clips\n", verb_.c_str(), static_cast<long long>(done),
                         static_cast<long long>(total));
        }
        shown_ = true;
        std::fflush(stderr);
    }

    // The callback holds a pointer to this object, so the ProgressLine must outlive whatever work
    // reports through it.
    backend::Progress callback() {
        return [this](int64_t done, int64_t total) { update(done, total); };
    }

private:
    std::string verb_;
    bool tty_;
    bool shown_ = false;
    int tenth_ = 0;
    int64_t last_ms_ = 0;
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Opens the user's database as Tessarin does (bringing its schema up to date).
std::unique_ptr<backend::Store> open_store(bool must_exist, std::string* error) {
    // An export has nothing to read without a database, so it asks for an existing one; an import
    // passes false and leaves a missing file to Store::open.
    const std::string path = backend::default_db_path();
    if (must_exist && !exists(path)) {
        *error = "no database at " + path;
        return nullptr;
    }
    return backend::Store::open(path, error);
}

// Output that lands in FILE whole or not at all, or goes to standard output.
class Output {
public:
    explicit Output(std::string path) : path_(std::move(path)) {}
    ~Output() {
        // file_ is still set only when close() was not reached, for instance because the export
        // threw. The partial file then goes and whatever stood at path_ stays as it was. Standard
        // output is not ours to close.
        if (file_ && file_ != stdout) {
            std::fclose(file_);
            ::unlink(partial().c_str());
        }
    }

    bool open(std::string* error) {
        if (path_.empty() || path_ == "-") {
            file_ = stdout;
            return true;
        }
        ::unlink(partial().c_str());
        // The partial file lies in the same folder as the target, so the rename in close() can
        // replace the target in one step.
        const int fd = backend::create_private_file(partial(), error);
        if (fd < 0) return false;
        // From here the stream owns fd and closes it; if fdopen fails, fd still has to be closed
        // by hand.
        if (!(file_ = ::fdopen(fd, "w"))) {
            *error = "cannot create " + partial() + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        return true;
    }

    // Needs a successful open() first. The text is buffered, so a full disk may show up only in
    // close(), whose result therefore matters as much as this exception.
    void write(std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
            throw std::runtime_error("cannot write " + name() + ": " + std::strerror(errno));
    }

    // Must be called for the file to appear under its own name. Clearing file_ on both paths tells
    // the destructor that nothing is left to undo.
    bool close(std::string* error) {
        bool ok = std::fflush(file_) == 0;
        if (file_ == stdout) {
            file_ = nullptr;
            if (!ok) *error = std::string("cannot write standard output: ") + std::strerror(errno);
            return ok;
        }
        // The data is forced to disk before the rename; otherwise a power cut could leave the
        // final name on an incomplete file.
        ok = ok && ::fsync(::fileno(file_)) == 0;
        // fclose stands first so that it runs even when an earlier step failed; with the operands
        // swapped, the stream would stay open.
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (ok && ::rename(partial().c_str(), path_.c_str()) == 0) return true;
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        ::unlink(partial().c_str());
        return false;
    }

private:
    std::string partial() const { return path_ + ".partial"; }
    std::string name() const { return file_ == stdout ? "standard output" : path_; }
    std::string path_;
    std::FILE* file_ = nullptr;
};

// First pass over an import: checks the whole file before anything is written,
// counts its clips and keeps its tag list (small) for the service path.
class Survey : public backend::ExportVisitor {
public:
    explicit Survey(bool for_service) : for_service_(for_service) {}

    void on_tag(const Tag& tag) override { tags.push_back(tag); }
    void on_last_tag(const std::string& name) override { last_tag = name; }
    void on_clip(ArchivedClip& clip) override {
        ++clips;
        // Only a request to the service has a size limit, so a direct import skips the cost of
        // serialising each clip here.
        if (!for_service_) return;
        // Measures the clip in the same form ServiceImport sends. Only the first clip over the
        // limit is remembered, by its position counted from 1.
        scratch_.clear();
        backend::append_export_clip(scratch_, clip);
        // With the envelope, each piece sent must fit the service's request limit.
        if (scratch_.size() + 64 * 1024 > backend::BODY_LIMIT && !too_large)
            too_large = "clip " + std::to_string(clips) + " is " + std::to_string(scratch_.size() >> 20) +
                        " MiB with its versions, more than a running Tessarin takes at once; quit Tessarin and "
                        "import again";
    }

    int64_t clips = 0;
    std::vector<Tag> tags;
    std::optional<std::string> last_tag;
    std::optional<std::string> too_large;

private:
    bool for_service_;
    std::string scratch_;
};

// Carries a failed piece from collect() to import_file. It does not derive from std::exception, so
// handlers for that type do not catch it.
struct SendFailed {
    std::string message;
};

// Second pass while Tessarin runs: the clips go to its service in pieces, each
// one export document of its own, so the interface and the event stream see them.
// One piece is read while the service stores the one before.
class ServiceImport : public backend::ExportVisitor {
public:
    // Keeps references only: the client, the survey and the progress line must outlive this
    // object. The survey must be finished, since the tags, the last-used tag and the total come
    // from it.
    ServiceImport(const Client& client, const Survey& survey, ProgressLine& progress)
        : client_(client), survey_(survey), progress_(progress) {}
    ~ServiceImport() {
        // A fault in the file or an exception can end the import with a piece still under way; its
        // request is waited for, but its answer is not counted.
        if (sending_.valid()) sending_.wait();
    }

    void on_clip(ArchivedClip& clip) override {
        // The comma goes only between clips of the same piece, since each piece is a complete
        // document.
        if (in_batch_) batch_ += ",\n";
        backend::append_export_clip(batch_, clip);
        // Whichever limit is reached first closes the piece: 2,500 small clips go as 1,000, 1,000
        // and, from finish(), 500. The size is checked after appending, so a clip larger than 4
        // MiB still goes out, closing its piece.
        if (++in_batch_ >= BATCH_CLIPS || batch_.size() >= BATCH_BYTES) send(false);
    }

    // The last piece carries the last-used tag, once every tag exists.
    void finish() {
        // Sent even when no clips are left over, as after exactly 2,000 small ones, because this
        // piece alone carries the last-used tag.
        send(true);
        // send() only starts the request; without this wait the counts would lack the last piece
        // and its failure would go unnoticed.
        collect();
    }

    backend::ImportCounts counts;
    int64_t sent = 0;  // clips the service has answered for

private:
    struct Answer {
        std::optional<std::string> error;
        backend::ImportCounts counts;
        int64_t clips = 0;
    };

    void send(bool last) {
        // The whole tag list travels with the first piece only; later pieces carry an empty one.
        std::string body = backend::export_start(backend::utc_timestamp_now(),
                                                 last ? survey_.last_tag : std::nullopt,
                                                 first_ ? survey_.tags : std::vector<Tag>{});
        body += batch_;
        body += backend::EXPORT_END;
        // Waiting here keeps a single request under way and the pieces in file order. It also
        // throws if the previous piece failed, before this one is sent.
        collect();
        // The task gets its own copy of the client, the body and the clip count, so it shares
        // nothing with the members reset below while it runs.
        sending_ = std::async(std::launch::async, [client = client_, body = std::move(body), clips = in_batch_] {
            return post(client, body, clips);
        });
        first_ = false;
        batch_.clear();
        in_batch_ = 0;
    }

    // Runs on the task's thread. A failed request comes back in error rather than as an exception,
    // and collect() decides what to do with it.
    static Answer post(const Client& client, const std::string& body, int64_t clips) {
        Answer a;
        a.clips = clips;
        auto answer = client.request("POST", "/import", body, BATCH_TIMEOUT);
        if (!answer) {
            a.error = answer.error();
        } else if (answer->status != 200) {
            a.error = describe_error_status(answer->status, answer->body);
        } else {
            // With exceptions turned off, a failed parse yields a discarded value, which is not an
            // object and so ends up as the error below. A count absent from the answer reads as 0.
            auto j = nlohmann::json::parse(answer->body, nullptr, false);
            if (!j.is_object()) a.error = "the service's answer is not JSON";
            else a.counts = {j.value("added", int64_t(0)), j.value("skipped", int64_t(0)),
                             j.value("tags_created", int64_t(0))};
        }
        return a;
    }

    // Waits for the piece under way; throws SendFailed when it failed.
    void collect() {
        // There is nothing to wait for before the first piece.
        if (!sending_.valid()) return;
        // get() also empties the future, so neither the destructor nor a second collect() waits
        // for this piece again.
        Answer a = sending_.get();
        // Thrown before the totals change, so sent and counts cover only the pieces the service
        // accepted.
        if (a.error) throw SendFailed{*a.error};
        counts.added += a.counts.added;
        counts.skipped += a.counts.skipped;
        counts.tags_created += a.counts.tags_created;
        sent += a.clips;
        progress_.update(sent, survey_.clips);
    }

    const Client& client_;
    const Survey& survey_;
    ProgressLine& progress_;
    std::string batch_;
    int64_t in_batch_ = 0;
    bool first_ = true;
    std::future<Answer> sending_;
};

bool open_input(const std::string& path, std::ifstream& in, std::vector<char>& buffer, std::string* error) {
    // The buffer has to be set before the file is opened, as libstdc++ ignores it afterwards. The
    // stream keeps using this memory, so the vector must outlive it and keep its size.
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // A folder opens as a stream and fails only on the first read, by throwing.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "cannot read " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    return true;
}

// For 1 added, 3 skipped and no new tags: "Imported 1 clip (3 already present, 0 new tags)".
std::string summary(const backend::ImportCounts& c) {
    return "Imported " + std::to_string(c.added) + (c.added == 1 ? " clip" : " clips") + " (" +
           std::to_string(c.skipped) + " already present, " + std::to_string(c.tags_created) +
           (c.tags_created == 1 ? " new tag)" : " new tags)");
}

}  // namespace

int run_export(int argc, char** argv) {
    constexpr const char* USAGE = "tessarin export [--format json|markdown] [FILE]";
    std::string format = "json", path;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A trailing --format without a value fails this test and, starting with a dash, ends in
        // the usage message. So does a second file name. A lone "-" counts as a path and means
        // standard output.
        if (arg == "--format" && i + 1 < argc) format = argv[++i];
        else if (arg.rfind("--format=", 0) == 0) format = arg.substr(9);
        else if (path.empty() && (arg == "-" || arg.rfind("-", 0) != 0)) path = arg;
        else return usage(USAGE);
    }
    if (format != "json" && format != "markdown") return usage(USAGE);

    std::string error;
    // The database comes first, so a missing one ends the command before any output file is
    // created.
    auto store = open_store(true, &error);
    if (!store) return fail("export", error);
    // Declared outside the try block: when the export throws, the return below destroys it and so
    // removes the partial file.
    Output out(path);
    if (!out.open(&error)) return fail("export", error);
    ProgressLine progress("Exporting");
    try {
        auto write = [&out](std::string_view text) { out.write(text); };
        if (format == "json") backend::write_json_export(*store, write, progress.callback());
        else backend::write_markdown_export(*store, write, progress.callback());
    } catch (const std::exception& e) {
        return fail("export", e.what());
    }
    if (!out.close(&error)) return fail("export", error);
    return 0;
}

namespace {
int import_file(const std::string& path);
}

int run_import(int argc, char** argv) {
    // argv[0] is the first argument after the word. A lone "-" is refused too: the file is read
    // twice, which standard input from a pipe would not allow. A name that starts with a dash can
    // be given as ./-name.
    if (argc != 1 || std::string_view(argv[0]).rfind("-", 0) == 0) return usage("tessarin import FILE");
    const std::string path = argv[0];
    try {
        return import_file(path);
    } catch (const std::ios_base::failure& e) {
        // The file stream reports a read error (EIO, a folder) by throwing.
        std::string_view why = e.what();
        // Keeps only the text after the last colon and space, so "error reading the file:
        // Input/output error" becomes "Input/output error".
        if (const auto colon = why.rfind(": "); colon != std::string_view::npos) why.remove_prefix(colon + 2);
        return fail("import", "cannot read " + path + ": " + std::string(why));
    }
}

namespace {

int import_file(const std::string& path) {
    const std::string where = path + ": ";

    // A running Tessarin takes the clips itself; only ever one of the user's own.
    const Client client(BACKEND_PORT);
    // Decides the route before the file is opened: a listener of another user, or one whose owner
    // cannot be read, ends the import, our own takes the clips, and otherwise the store is opened
    // directly.
    const socket_owner::Verdict owner = socket_owner::check_listener("127.0.0.1", BACKEND_PORT);
    if (owner.kind == socket_owner::Verdict::other_user || owner.kind == socket_owner::Verdict::unreadable)
        return fail("import", "127.0.0.1:" + std::to_string(BACKEND_PORT) + ": " + owner.description +
                                  "; nothing was imported");
    // A silent service of our own stops the import instead of letting it fall through to a direct
    // write beside the running process.
    if (owner.is_ours() && !client.health())
        return fail("import", "Tessarin is running but its service does not answer; nothing was imported");
    const bool through_service = owner.is_ours();

    // Declared before the stream so that it is destroyed after it.
    std::vector<char> buffer(READ_BUFFER);
    std::ifstream in;
    std::string error;
    if (!open_input(path, in, buffer, &error)) return fail("import", error);
    Survey survey(through_service);
    if (auto fault = backend::read_export(in, survey)) return fail("import", where + fault->message);
    if (survey.too_large) return fail("import", where + *survey.too_large);

    // Reading to the end leaves state flags set, and seekg does nothing while failbit is among
    // them, so they are cleared before rewinding for the second pass.
    in.clear();
    in.seekg(0);
    ProgressLine progress("Importing");
    if (through_service) {
        ServiceImport sender(client, survey, progress);
        try {
            if (auto fault = backend::read_export(in, sender)) return fail("import", where + fault->message);
            sender.finish();
        } catch (const SendFailed& e) {
            // The count covers answered pieces only: if the second piece of 2,500 small clips
            // fails, it says 1000 of 2500.
            return fail("import", where + "stopped after " + std::to_string(sender.sent) + " of " +
                                      std::to_string(survey.clips) + " clips: " + e.message +
                                      " (importing the same file again adds the rest)");
        }
        print_line(summary(sender.counts));
        return 0;
    }

    auto store = open_store(false, &error);
    if (!store) return fail("import", error);
    backend::ImportCounts counts;
    try {
        // The clip count from the first pass serves as the total for the progress line.
        if (auto fault = backend::import_export(*store, in, &counts, progress.callback(), survey.clips))
            return fail("import", where + fault->message);
    } catch (const std::exception& e) {
        return fail("import", where + e.what() + "; nothing was imported");
    }
    print_line(summary(counts));
    return 0;
}

}  // namespace

int run_backup(int argc, char** argv) {
    // Takes exactly one name and, unlike export, refuses "-", so a backup cannot go to standard
    // output.
    if (argc != 1 || std::string_view(argv[0]).rfind("-", 0) == 0) return usage("tessarin backup FILE");
    std::string error;
    if (!backend::backup_database(backend::default_db_path(), argv[0], &error)) return fail("backup", error);
    print_line(std::string("Backup written to ") + argv[0]);
    return 0;
}

void start_daily_backup(const std::string& db_path) {
    // The path is captured by copy because the detached thread can outlive the caller's string.
    // Nothing joins it, so the process may end while a backup is still running.
    std::thread([db_path] {
        // The lowest CPU and I/O priority for this thread alone: the interface,
        // captures and the service go first.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        ::setpriority(PRIO_PROCESS, tid, 19);
        // The class sits above the low 13 bits, which hold the level within it: 3 << 13 is 24576,
        // the idle class with level 0. Neither priority call is checked; if one is refused, the
        // backup still runs, at the priority it has.
        constexpr int IOPRIO_WHO_PROCESS = 1, IOPRIO_CLASS_IDLE = 3, IOPRIO_CLASS_SHIFT = 13;
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
        std::string error;
        if (!backend::daily_backup(db_path, backend::backup_folder(db_path), backend::local_day(),
                                   backend::DAILY_BACKUPS_KEPT, &error))
            print_error_line("[Tessarin] Daily backup failed: " + error);
    }).detach();
}

}  // namespace tessarin::launcher

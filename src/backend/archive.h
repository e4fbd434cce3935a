#pragma once

// Exports of a store and their import. The JSON export is one versioned document
// (docs/export-format.md), written from one read snapshot and streamed clip by
// clip; it is read back the same way, each part checked before it is handed on.
// The Markdown export is for reading only. Nothing here keeps the whole store in
// memory. Store failures throw StoreError; faults of a document are values.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/store.h"
#include "contract/events.h"

namespace tessarin::backend {

inline constexpr std::string_view EXPORT_FORMAT = "tessarin-export";
inline constexpr int EXPORT_VERSION = 1;
// Imports take the write routes' limits (TITLE_LIMIT, TAG_NAME_LIMIT,
// UID_LIMIT, JSON_DEPTH_LIMIT in contract/records.h), so they bring in nothing
// that those would refuse.

// Receives the output in pieces.
using WriteOut = std::function<void(std::string_view)>;
// Clips done and the total, after each clip.
using Progress = std::function<void(int64_t done, int64_t total)>;

void write_json_export(Store& store, const WriteOut& write, const Progress& progress = {});
// A section per tag (a clip with two tags is in both) and one for untagged clips.
void write_markdown_export(Store& store, const WriteOut& write, const Progress& progress = {});

// The JSON document in parts, for writers that send an export in several pieces:
// the start (through the opening of "clips"), then clips joined by ",\n", then the end.
std::string export_start(std::string_view exported_at, const std::optional<std::string>& last_tag,
                         const std::vector<Tag>& tags);
void append_export_clip(std::string& out, const ArchivedClip& clip);
inline constexpr std::string_view EXPORT_END = "\n]}\n";

// The parts of an export as a reader hands them on, checked. Tags carry a name
// and a colour (id 0); a clip's tags likewise.
class ExportVisitor {
public:
    virtual ~ExportVisitor() = default;
    virtual void on_tag(const Tag& tag) {}
    virtual void on_last_tag(const std::string& name) {}
    virtual void on_clip(ArchivedClip& clip) {}
};

struct ReadFault {
    bool not_json = false;  // the text is not JSON at all (or breaks off)
    std::string message;    // one line naming the problem
};

// Reads a document, handing on each part as soon as it is read and checked;
// nothing after a fault is handed on. Exceptions of the visitor pass through.
std::optional<ReadFault> read_export(std::istream& in, ExportVisitor& visitor);
std::optional<ReadFault> read_export(std::string_view text, ExportVisitor& visitor);

// What an import added (contract/events.h: POST /import's answer and event).
using tessarin::ImportCounts;

// Adds a document's clips to the store in one transaction: tags matched by name
// (created with the document's colour when missing), clips whose uid the store
// holds skipped, versions kept. On a fault nothing is written.
std::optional<ReadFault> import_export(Store& store, std::istream& in, ImportCounts* counts,
                                       const Progress& progress = {}, int64_t total = 0);
std::optional<ReadFault> import_export(Store& store, std::string_view text, ImportCounts* counts);

}  // namespace tessarin::backend

#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <QDateTime>
#include <QString>

#include "backend_link/client.h"
#include "contract/result.h"

namespace tessarin::gui {

struct TimestampError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Relative age ("just now", "5 min ago", "3 hr ago", "2 days ago"). The text's
// offset is dropped, not applied. Throws TimestampError for an unreadable text.
QString format_timestamp(const std::string& iso, const QDateTime& now_utc = QDateTime::currentDateTimeUtc());
// The same as a value, for callers that must not throw (slots, list loads).
Result<QString> try_format_timestamp(const std::string& iso,
                                     const QDateTime& now_utc = QDateTime::currentDateTimeUtc());

// The moment a record's timestamp names (read as UTC, its offset dropped as
// above), or nothing for an unreadable text.
std::optional<QDateTime> parse_timestamp(const std::string& iso);

// The last-used tag, or none on any failure (3 s).
std::optional<int64_t> get_last_tag(const Client& client);
// Saves it; every failure is ignored (3 s).
void save_last_tag(const Client& client, int64_t tag_id);

}  // namespace tessarin::gui

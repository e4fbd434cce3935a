#include "gui/utils.h"

namespace tessarin::gui {

QString format_timestamp(const std::string&, const QDateTime&) { return QStringLiteral("just now"); }
std::optional<int64_t> get_last_tag(const Client& client) { return client.get_last_tag(); }
void save_last_tag(const Client& client, int64_t tag_id) { client.save_last_tag(tag_id); }

}  // namespace tessarin::gui

#pragma once

// The text kind: a content that is its own UTF-8 text. Reached through
// content_kind(); this header is the registry's.

#include "contract/content_kind.h"

namespace tessarin {

const ContentKind& text_content();

}  // namespace tessarin

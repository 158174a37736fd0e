#pragma once
// The exported conversation as one self-contained HTML page: inline styles,
// chat bubbles (own messages on the right), day separators and times at
// UTC+7, placeholders for media, and the saved pictures linked relative to
// the page. Every piece of message data is escaped; the page holds no script.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace exporter {

using Json = nlohmann::ordered_json;

// One picture of a message. `file` and `error` are filled by the export.
struct ExportImage {
  int64_t idx = 0;
  std::optional<std::string> url;
  std::optional<std::string> blob;  // the page's own address of the decoded picture
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::string title;
  std::optional<std::string> file;   // path relative to the export folder
  std::optional<std::string> error;  // why the picture is missing
};

struct ExportMessage {
  std::string msgId;
  std::optional<std::string> cliMsgId;
  std::optional<int64_t> ts;  // Unix milliseconds
  std::optional<std::string> fromUid;
  std::string sender;
  bool me = false;
  std::string kind;
  std::string text;
  std::vector<ExportImage> images;
  std::optional<Json> extra;
};

// The page's answer to "exportConversation", messages oldest first.
struct BridgeExport {
  std::string name;
  std::optional<std::string> me;
  int64_t loaded = 0;
  std::vector<ExportMessage> messages;
};

// "&", "<", ">" and the double quote as entities; everything else copied.
std::string esc(std::string_view s);

// "%d/%m/%Y %H:%M" at UTC+7 of the whole seconds (rounded down) of `ms`;
// "??" for none or a time outside the calendar.
std::string fmt_ts(std::optional<int64_t> ms);

// The whole page; `now_ms` is the export time shown in the header.
std::string render_html(const BridgeExport& conv, int64_t now_ms);

// Writes the page to `path` in one go: it is written beside it under a
// temporary name and renamed, so a failed write never leaves half a page.
Result<void> write_html(const std::filesystem::path& path, const BridgeExport& conv, int64_t now_ms);

// Writes `bytes` to `path` the same way (temporary name, then rename).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace exporter

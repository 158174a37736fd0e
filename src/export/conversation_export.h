#pragma once
// Export of one Zalo conversation into a new folder: the bridge script opens
// the conversation and scrolls its history in, the pictures come one at a
// time through the page into "images/", and "conversation.html" is written
// beside them. One export (of a conversation or of group members) runs at a
// time; `cancel_export` stops it at its next cancel point.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "export/conversation_html.h"
#include "runtime/runtime.h"

namespace exporter {

// The result of an export.
struct ExportSummary {
  std::string dir;
  std::string html;
  uint64_t messages = 0;
  uint64_t images = 0;        // pictures saved
  uint64_t failedImages = 0;  // pictures tried and not saved
  std::optional<int64_t> firstTs;
  std::optional<int64_t> lastTs;
};
void to_json(Json& j, const ExportSummary& s);

// The page's answer read strictly: a missing required field, a null where
// none is allowed or a value of the wrong type (a fraction for an integer)
// makes the whole answer unreadable; the error says which field and where.
Result<BridgeExport> read_export(const Json& answer);

// Standard Base64 (RFC 4648 alphabet, "=" padding required, no blanks, no
// stray bits); nothing when the text is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);

// "jpg", "png", "gif", "bmp", "webp" for their media types, else "bin".
std::string picture_ext(std::string_view mime);

// "images/" + the picture's number (4 digits or more) + "_" + the first 16
// characters of the safe message id + "." + the extension of `mime`.
std::string picture_path(uint64_t number, std::string_view msg_id, std::string_view mime);

// Creates <out_dir>/<safe name>_<stamp>/images and returns the export folder;
// when that folder exists, the first free "<safe name>_<stamp> (2)", "(3)"...
Result<std::filesystem::path> make_export_dir(const std::filesystem::path& out_dir, std::string_view name,
                                              int64_t now_secs);

}  // namespace exporter

namespace export_cmd {

inline constexpr const char* kCancelledText = "Đã huỷ xuất hội thoại";
inline constexpr const char* kNoAccountText = "Không tìm thấy tài khoản";
inline constexpr const char* kNoMessagesText = "Hội thoại không có tin nhắn nào (hoặc chưa tải được)";
inline constexpr const char* kQueueNote = "Đang xuất hội thoại";
inline constexpr const char* kLoadingNote = "Đang mở hội thoại và tải lịch sử…";
inline constexpr const char* kWritingNote = "Đang ghi file…";
inline constexpr const char* kEmptyPictureText = "dữ liệu ảnh rỗng";
inline constexpr const char* kPicturesOffText = "không tải ảnh (tuỳ chọn)";
inline constexpr std::chrono::seconds kExportLimit{1200};
inline constexpr std::chrono::seconds kPictureLimit{60};
inline constexpr int64_t kDefaultMessages = 2000;
inline constexpr int64_t kMaxMessages = 50000;

struct ExportRequest {
  std::string accountId;
  std::string targetId;
  std::string targetName;
  std::string outDir;
  std::optional<int64_t> maxMessages;  // absent: 2000; clamped to 1..50000
  std::optional<bool> withImages;      // absent: true
};

// `export_conversation`: refused at once while another export runs;
// otherwise the flow below under the export busy flag.
runtime::Task<Result<exporter::ExportSummary>> export_conversation(AppState& app, ExportRequest req);

// The flow itself (defaults and clamp included), without the busy flag.
runtime::Task<Result<exporter::ExportSummary>> export_conversation_inner(AppState& app, ExportRequest req);

// `cancel_export`: sets the cancel flag. While the page is still scrolling the
// history in, it also asks the page to stop (a call outside the window
// queue, answered or not); the export then ends as cancelled.
void cancel_export(AppState& app);

}  // namespace export_cmd

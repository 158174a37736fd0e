/*
 * Exports one conversation from the account's page into a folder holding an HTML file and its
 * pictures. The page's answer goes through a strict reader that fails on the first wrong field and
 * names its path. export_conversation claims the run, and the inner coroutine then waits for the
 * account window, loads the messages, creates the folder, fetches pictures one by one and writes
 * the HTML last. Cancellation rests on a shared flag tested between steps, plus a message to the
 * page while it is loading history. One failed picture is recorded on that picture and does not
 * end the export.
 */
#include "export/conversation_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text_unicode.h"
#include "bridge/readiness.h"
#include "export/export_shared.h"
#include "settings/settings.h"
#include "store/queries_accounts.h"
#include "store/queries_contacts.h"

namespace exporter {
namespace fs = std::filesystem;

namespace {

// ---- the strict reader ----

struct Unreadable {
  // Thrown by the reader helpers and caught in read_export, which turns it into an error result,
  // so it must not be thrown outside that call.
  std::string text;
};

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "true/false";
    case Json::value_t::string: return "chuỗi";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "số nguyên";
    case Json::value_t::number_float: return "số thập phân";
    case Json::value_t::array: return "danh sách";
    default: return "đối tượng";
  }
}

// Where in the answer a value sits, for the error text.
struct At {
  std::string path;
  // Paths grow as the reader descends: from the empty top, field("messages"), item(2),
  // field("images"), item(0) and field("idx") give "messages[2].images[0].idx".
  At field(const char* key) const { return At{path.empty() ? std::string(key) : path + "." + key}; }
  At item(size_t i) const { return At{fmt::format("{}[{}]", path, i)}; }
};

[[noreturn]] void wrong(const At& at, const char* want, const Json& got) {
  throw Unreadable{fmt::format("`{}` phải là {}, không phải {}", at.path, want, type_name(got))};
}

// The member `key`: nullptr when missing.
const Json* member(const Json& obj, const At& at, const char* key, bool required) {
  // With required set the result is never nullptr, which is why callers dereference it directly. A
  // member that is present but null is still returned; each caller decides what null means.
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw Unreadable{fmt::format("thiếu trường `{}`", at.field(key).path)};
    return nullptr;
  }
  return &*it;
}

std::string as_text(const Json& v, const At& at) {
  if (!v.is_string()) wrong(at, "chuỗi", v);
  return v.get<std::string>();
}

int64_t as_int(const Json& v, const At& at) {
  // is_number_integer also holds for unsigned values, so they are excluded here and range-checked
  // below. 9223372036854775807 passes, while one more is reported as too large instead of turning
  // negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    throw Unreadable{fmt::format("`{}` vượt quá số nguyên 64 bit", at.path)};
  }
  wrong(at, "số nguyên", v);
}

bool as_bool(const Json& v, const At& at) {
  if (!v.is_boolean()) wrong(at, "true/false", v);
  return v.get<bool>();
}

std::string req_text(const Json& o, const At& at, const char* key) {
  return as_text(*member(o, at, key, true), at.field(key));
}

// Missing or null: none.
std::optional<std::string> opt_text(const Json& o, const At& at, const char* key) {
  const Json* v = member(o, at, key, false);
  if (!v || v->is_null()) return std::nullopt;
  return as_text(*v, at.field(key));
}

std::optional<int64_t> opt_int(const Json& o, const At& at, const char* key) {
  const Json* v = member(o, at, key, false);
  if (!v || v->is_null()) return std::nullopt;
  return as_int(*v, at.field(key));
}

// Missing: empty; null is a wrong type.
std::string text_or_empty(const Json& o, const At& at, const char* key) {
  const Json* v = member(o, at, key, false);
  return v ? as_text(*v, at.field(key)) : std::string();
}

const Json& object_at(const Json& v, const At& at) {
  if (!v.is_object()) wrong(at, "đối tượng", v);
  return v;
}

const Json& list_at(const Json& v, const At& at) {
  if (!v.is_array()) wrong(at, "danh sách", v);
  return v;
}

ExportImage read_image(const Json& v, const At& at) {
  const Json& o = object_at(v, at);
  ExportImage img;
  img.idx = as_int(*member(o, at, "idx", true), at.field("idx"));
  img.url = opt_text(o, at, "url");
  img.blob = opt_text(o, at, "blob");
  img.width = opt_int(o, at, "width");
  img.height = opt_int(o, at, "height");
  img.title = text_or_empty(o, at, "title");
  img.file = opt_text(o, at, "file");
  img.error = opt_text(o, at, "error");
  return img;
}

ExportMessage read_message(const Json& v, const At& at) {
  const Json& o = object_at(v, at);
  ExportMessage m;
  m.msgId = req_text(o, at, "msgId");
  m.cliMsgId = opt_text(o, at, "cliMsgId");
  m.ts = opt_int(o, at, "ts");
  m.fromUid = opt_text(o, at, "fromUid");
  m.sender = req_text(o, at, "sender");
  // A missing "me" leaves the field's default, but an explicit null is a wrong type. The same goes
  // for "images" below, unlike the optional text and number fields, where null means none.
  if (const Json* me = member(o, at, "me", false)) m.me = as_bool(*me, at.field("me"));
  m.kind = req_text(o, at, "kind");
  m.text = text_or_empty(o, at, "text");
  if (const Json* images = member(o, at, "images", false)) {
    const At where = at.field("images");
    const Json& list = list_at(*images, where);
    m.images.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) m.images.push_back(read_image(list[i], where.item(i)));
  }
  // Kept as raw JSON of whatever type, so nothing inside it is checked here.
  if (const Json* extra = member(o, at, "extra", false); extra && !extra->is_null()) m.extra = *extra;
  return m;
}

// ---- Base64 ----

constexpr std::array<int8_t, 256> kB64 = [] {
  std::array<int8_t, 256> t{};
  // Every byte outside the alphabet stays -1, including "=", so the decoder rejects misplaced
  // padding by the same test as any foreign character.
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

void to_json(Json& j, const ExportSummary& s) {
  j = Json::object();
  j["dir"] = s.dir;
  j["html"] = s.html;
  j["messages"] = s.messages;
  j["images"] = s.images;
  j["failedImages"] = s.failedImages;
  j["firstTs"] = s.firstTs ? Json(*s.firstTs) : Json(nullptr);
  j["lastTs"] = s.lastTs ? Json(*s.lastTs) : Json(nullptr);
}

Result<BridgeExport> read_export(const Json& answer) {
  try {
    // The empty path makes top-level errors name just the field, such as "loaded", without a
    // leading dot.
    const At top;
    if (!answer.is_object()) throw Unreadable{fmt::format("câu trả lời phải là đối tượng, không phải {}", type_name(answer))};
    BridgeExport out;
    out.name = req_text(answer, top, "name");
    out.me = opt_text(answer, top, "me");
    out.loaded = as_int(*member(answer, top, "loaded", true), top.field("loaded"));
    const At where = top.field("messages");
    const Json& list = list_at(*member(answer, top, "messages", true), where);
    out.messages.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) out.messages.push_back(read_message(list[i], where.item(i)));
    return out;
  } catch (const Unreadable& u) {
    return err(u.text);
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes this test and decodes to an empty string, not to nullopt. save_picture
  // treats both as a missing picture.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only as the third or fourth character of the final group, so "="
      // elsewhere falls through to the table and fails. Once one has been seen, "TQ=A" is refused
      // by the check below.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after "="
      v[k] = kB64[static_cast<uint8_t>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values form 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100 with one pad:
    // the bytes 0x4D and 0x61 come out as "Ma". "TWF=" gives 0x4D6140, whose low byte is not zero,
    // so it is refused.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // Bits below the last whole byte must be zero.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The match is exact and case-sensitive, so a type with parameters, an unlisted type or an empty
// one ends as "bin".
std::string picture_ext(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/bmp") return "bmp";
  if (mime == "image/webp") return "webp";
  return "bin";
}

std::string picture_path(uint64_t number, std::string_view msg_id, std::string_view mime) {
  // The number keeps names apart when pictures share a message id or when ids agree in their first
  // 16 characters. Four digits is a minimum width: 7 becomes 0007, and 12345 stays whole.
  return fmt::format("images/{:04}_{}.{}", number, first_chars(safe_name(msg_id), 16), picture_ext(mime));
}

Result<fs::path> make_export_dir(const fs::path& out_dir, std::string_view name, int64_t now_secs) {
  const std::string base = fmt::format("{}_{}", safe_name(name), stamp(now_secs));
  // A folder of its own, made by this export alone: another export of the
  // same name in the same minute takes the next name instead of sharing it.
  for (unsigned n = 1; n <= kMaxSameNames; ++n) {
    fs::path dir = out_dir / numbered_name(base, n, "");
    // mkdir creates the folder or fails in a single step, so two exports cannot both take the same
    // name. EEXIST moves on to the next number; any other error ends the search, since another
    // name would not cure it.
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return err(std::generic_category().message(errno));
    }
    if (::mkdir((dir / "images").c_str(), 0777) != 0) return err(std::generic_category().message(errno));
    return dir;
  }
  return err(kAllNamesTakenText);
}

}  // namespace exporter

namespace export_cmd {
namespace fs = std::filesystem;
using exporter::ExportSummary;
using exporter::Json;

namespace {

auto log() { return logging::get("vireolan_lib::export_cmd"); }

// ---- the running export's page, for cancel_export ----

std::mutex g_loading_mu;
std::optional<std::string> g_loading;  // account whose page is scrolling the history in

// Marks the account for the lifetime of the object, so the mark is cleared however the page call
// ends. There is a single slot, so marks must not overlap. The mutex is needed because
// cancel_export may read the slot from another thread.
struct LoadingMark {
  explicit LoadingMark(const std::string& account_id) {
    std::lock_guard lk(g_loading_mu);
    g_loading = account_id;
  }
  ~LoadingMark() {
    std::lock_guard lk(g_loading_mu);
    g_loading.reset();
  }
  LoadingMark(const LoadingMark&) = delete;
  LoadingMark& operator=(const LoadingMark&) = delete;
};


// The account id is taken by value because the spawned task can outlive the caller's string. A
// failure is only logged, as the cancel flag is already set by then.
runtime::Task<void> ask_page_to_cancel(AppState& app, std::string account_id) {
  auto r = co_await app.bridge.call(account_id, "cancelTask", Json::object(), std::chrono::seconds(10));
  if (!r) log()->info("cancelTask for {}: {}", account_id, r.error());
}

// number rises before a picture is fetched and becomes part of its file name, starting at 1.
// attempted rises afterwards and drives the progress. failed counts pictures that ended with an
// error, so it never exceeds attempted once a picture is done.
struct Counters {
  uint64_t total = 0;
  uint64_t attempted = 0;
  uint64_t failed = 0;
  uint64_t number = 0;
};

// One picture through the page into the images folder; its `file` or `error`.
runtime::Task<void> save_picture(AppState& app, const std::string& account_id, const fs::path& dir,
                                 const exporter::ExportMessage& m, exporter::ExportImage& img, Counters& c) {
  // The parameters are references, so the task must be awaited while the caller's objects live,
  // not spawned. The caller has cleared file and error beforehand, and each way out sets exactly
  // one of them.
  Json params = Json::object();
  params["url"] = img.blob ? Json(*img.blob) : Json(nullptr);
  params["msgId"] = m.msgId;
  params["idx"] = img.idx;
  Result<Json> got = co_await app.bridge.call(account_id, "fetchBlob", std::move(params), kPictureLimit);
  if (!got) {
    ++c.failed;
    img.error = got.error();
    co_return;
  }
  std::string mime, b64;
  if (got->is_object()) {
    // A missing or non-string member leaves its variable empty: no mime leads to the extension
    // "bin", and no b64 ends in the empty-picture error. The Base64 text is moved out through
    // get_ref to avoid copying a large string.
    if (auto it = got->find("mime"); it != got->end() && it->is_string()) mime = it->get<std::string>();
    if (auto it = got->find("b64"); it != got->end() && it->is_string()) b64 = std::move(it->get_ref<std::string&>());
  }
  got = Json(nullptr);  // the answer's text is not needed any more
  std::optional<std::string> bytes = exporter::decode_base64(b64);
  // clear alone keeps the capacity; shrinking asks for the memory back before the file is written,
  // when the decoded bytes are also held.
  b64.clear();
  b64.shrink_to_fit();
  if (!bytes || bytes->empty()) {
    ++c.failed;
    img.error = kEmptyPictureText;
    co_return;
  }
  std::string rel = exporter::picture_path(c.number, m.msgId, mime);
  if (auto w = exporter::write_file(dir / rel, *bytes); !w) {
    ++c.failed;
    img.error = "ghi file: " + w.error();
    co_return;
  }
  // The stored path is relative to the export folder, and it is set only after the write has
  // succeeded.
  img.file = std::move(rel);
}

}  // namespace

runtime::Task<Result<ExportSummary>> export_conversation(AppState& app, ExportRequest req) {
  // The run object lives in this coroutine's frame. Awaiting the inner task here, instead of
  // handing it back, keeps the run claimed until the export has ended.
  exporter::ExportRun run(app, req.accountId);
  if (!run.started()) co_return err(exporter::kBusyText);
  co_return co_await export_conversation_inner(app, std::move(req));
}

runtime::Task<Result<ExportSummary>> export_conversation_inner(AppState& app, ExportRequest req) {
  const std::string out_text(text::trim(req.outDir));
  const fs::path out_dir(out_text);
  std::error_code ec;
  // The error_code overload keeps a bad path from throwing; it counts as no folder. The empty text
  // is tested first and gives the same message.
  if (out_text.empty() || !fs::is_directory(out_dir, ec))
    co_return err(fmt::format(fmt::runtime(exporter::kNoFolderText), out_text));
  // A requested 0 or negative number becomes 1 and anything above the maximum becomes the maximum.
  // The default applies only when no number was given.
  const int64_t limit = req.maxMessages ? std::clamp<int64_t>(*req.maxMessages, 1, kMaxMessages) : kDefaultMessages;
  const bool pictures = req.withImages.value_or(true);

  // The account is moved out of the locked block so that the database lock is released before the
  // first co_await.
  std::optional<db::Account> account;
  {
    auto l = app.db();
    auto got = db::get_account(l.db, req.accountId);
    if (!got) co_return err(db_err(got.error()));
    if (!*got) co_return err(kNoAccountText);
    account = std::move(**got);
  }

  note_waiting(app, req.accountId);
  // The guard stays in the coroutine frame until the export returns, so the window is held across
  // loading and all picture fetches. The wait may be long, hence the cancel test right after it.
  queue::WindowGuard guard = co_await app.queue.acquire(req.accountId, kQueueNote);
  if (app.export_cancel.load()) co_return err(kCancelledText);

  if (auto ready = co_await accounts::ensure_account_ready(app, *account); !ready) co_return err(ready.error());

  bool hidden = req.targetId.size() >= 2 && req.targetId.starts_with("h:");
  // An "h:" prefix settles the question without the database. Otherwise the stored contact
  // decides, and a failed lookup counts as not hidden. The lock ends with this block, before the
  // PIN is awaited.
  if (!hidden) {
    auto l = app.db();
    auto h = db::contact_is_hidden(l.db, req.accountId, req.targetId);
    hidden = h && *h;
  }
  // The PIN goes into the page call only: never logged or shown.
  std::optional<std::string> pin;
  if (hidden) {
    // The credential store may block: never on a worker thread. An unreadable
    // store is no PIN here (the page then says the chat needs one).
    auto got = co_await settings::hidden_pin_async(app, req.accountId);
    if (got) pin = std::move(*got);
  }

  emit_export_progress(app, req.accountId, "load", 0, 0, std::string(kLoadingNote));
  Json params = Json::object();
  params["query"] = req.targetName;
  params["targetId"] = req.targetId;
  params["hidden"] = hidden;
  params["hiddenPin"] = pin ? Json(*pin) : Json(nullptr);
  params["maxMessages"] = limit;
  std::optional<Result<Json>> answer;
  {
    // The mark covers only the history load. Once this block ends, cancel_export sets just the
    // flag and no longer sends cancelTask to the page.
    LoadingMark mark(req.accountId);
    answer.emplace(co_await app.bridge.call(req.accountId, "exportConversation", std::move(params), kExportLimit));
  }
  if (!*answer) {
    // Cancelling can make the page call fail, so a failure with the flag set is reported as a
    // cancellation, not with the page's error text.
    if (app.export_cancel.load()) co_return err(kCancelledText);
    co_return err(answer->error());
  }
  Result<exporter::BridgeExport> read = exporter::read_export(**answer);
  // The raw answer is released here, as the parsed copy is all that is used from now on and a long
  // history can be large.
  answer.reset();
  if (!read) co_return err("đọc dữ liệu hội thoại: " + read.error());
  exporter::BridgeExport& conv = *read;
  if (conv.messages.empty()) co_return err(kNoMessagesText);
  // Which file a picture is, and why one is missing, only this export says:
  // a page's own `file` would put any address into the saved page.
  for (auto& m : conv.messages)
    for (auto& img : m.images) {
      img.file.reset();
      img.error.reset();
    }

  // The folder is made only once there are messages to save, so a failed load or an empty
  // conversation leaves nothing on disk.
  auto dir = exporter::make_export_dir(out_dir, req.targetName, app.clock.now());
  if (!dir) co_return err("tạo thư mục: " + dir.error());

  Counters c;
  if (pictures) {
    // The total is counted before the first fetch so that progress has a fixed end: messages with
    // 2, 0 and 3 pictures give 0 of 5 at the start.
    for (const auto& m : conv.messages) c.total += m.images.size();
    emit_export_progress(app, req.accountId, "images", 0, c.total, std::nullopt);
    for (auto& m : conv.messages) {
      for (auto& img : m.images) {
        // Tested before each picture, so a cancellation takes effect between two pictures; one
        // already being fetched is finished first.
        if (app.export_cancel.load()) co_return err(kCancelledText);
        ++c.number;
        co_await save_picture(app, req.accountId, *dir, m, img, c);
        ++c.attempted;
        emit_export_progress(app, req.accountId, "images", c.attempted, c.total, std::nullopt);
      }
    }
  } else {
    for (auto& m : conv.messages)
      for (auto& img : m.images) img.error = kPicturesOffText;
  }

  emit_export_progress(app, req.accountId, "write", c.attempted, c.total, std::string(kWritingNote));
  const fs::path html = *dir / "conversation.html";
  if (auto w = exporter::write_html(html, conv, app.clock.now_ms()); !w) co_return err("ghi html: " + w.error());

  ExportSummary s;
  s.dir = exporter::path_text(dir->native());
  s.html = exporter::path_text(html.native());
  s.messages = conv.messages.size();
  // With 10 attempted and 3 failed this gives 7. The comparison keeps the unsigned subtraction
  // from wrapping, and with pictures turned off both counters are 0.
  s.images = c.attempted > c.failed ? c.attempted - c.failed : 0;
  s.failedImages = c.failed;
  // front and back are valid because an empty list has returned earlier. They follow the order the
  // page gave, and either time may be absent.
  s.firstTs = conv.messages.front().ts;
  s.lastTs = conv.messages.back().ts;
  // The front end may now open the page and show the folder (and nothing beside it).
  app.opener_paths.grant_tree(*dir);
  emit_export_progress(app, req.accountId, "done", c.attempted, c.total, std::nullopt);
  co_return s;
}

void cancel_export(AppState& app) {
  // The flag is set before the page is told, so when cancelTask makes the load fail, the export
  // finds the flag and answers with the cancelled text.
  app.export_cancel.store(true);
  std::optional<std::string> loading;
  {
    std::lock_guard lk(g_loading_mu);
    // The account is copied out so that the mutex is not held while the task is spawned. Without a
    // mark no history is loading, and the flag alone stops the export at its next test.
    loading = g_loading;
  }
  if (loading) app.rt.spawn(ask_page_to_cancel(app, *loading), "cancel export");
}

}  // namespace export_cmd

/*
 * Turns a conversation into one HTML string and puts it on disk. render_html first passes over the
 * messages to size its buffer and count pictures, then appends the head, styles and header and
 * lets message_block add each message in the given order. The last day printed is handed from
 * message to message, so the day separators depend on that order. Message text goes through esc
 * before it joins the markup, and link and picture addresses must also pass a check of their own.
 * write_html hands the finished string to write_file, which reports a failure as a Result.
 */
#include "export/conversation_html.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/tz.h"

namespace exporter {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86400;
// The calendar the time helpers cover (about 262,000 years either way).
constexpr int64_t kMaxDays = 262000LL * 366 - 1;

// Rounds towards minus infinity, where C++ division truncates towards zero, so times before 1970
// land in the right second and day. With a = -1 and b = 1000 the quotient is 0 and the remainder
// -1; the signs differ, so the result is -1. An exact -2000 / 1000 stays -2. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// An absent time and one beyond kMaxDays both give nothing, so callers have a single case to
// handle. The range is checked in whole days before tz::at is called, because the timestamp can be
// any 64-bit number.
std::optional<tz::LocalTime> local_time(std::optional<int64_t> ms) {
  if (!ms) return std::nullopt;
  const int64_t secs = floor_div(*ms, 1000);
  const int64_t days = floor_div(secs, kDay);
  if (days > kMaxDays || days < -kMaxDays) return std::nullopt;
  return tz::at(secs);
}

constexpr const char* kStyle[] = {
    ":root { --bg:#e8ecf3; --me:#d6ecff; --other:#fff; --text:#1c2430; --muted:#6b7686; }",
    "body { margin:0; background:var(--bg); font-family:\"Segoe UI\",system-ui,sans-serif; color:var(--text); "
    "font-size:14px; }",
    "header { position:sticky; top:0; background:#fff; border-bottom:1px solid #d7dde7; padding:12px 18px; }",
    "header h1 { margin:0; font-size:17px; } header .meta { color:var(--muted); font-size:12px; margin-top:2px; }",
    "main { max-width:860px; margin:0 auto; padding:16px; }",
    ".day { text-align:center; color:var(--muted); font-size:12px; margin:18px 0 10px; }",
    ".msg { display:flex; margin:4px 0; } .msg.me { justify-content:flex-end; }",
    ".bubble { max-width:70%; background:var(--other); border-radius:10px; padding:8px 10px; box-shadow:0 1px 1px "
    "rgba(0,0,0,.06); }",
    ".me .bubble { background:var(--me); }",
    ".sender { font-size:12px; color:#0068ff; font-weight:600; margin-bottom:2px; }",
    ".kind { color:var(--muted); font-style:italic; }",
    ".text { white-space:pre-wrap; word-break:break-word; }",
    ".time { font-size:11px; color:var(--muted); margin-top:4px; text-align:right; }",
    ".imgs { display:flex; flex-wrap:wrap; gap:4px; margin-top:4px; }",
    ".imgs img { max-width:260px; max-height:260px; border-radius:6px; display:block; }",
    ".missing { color:var(--muted); font-size:12px; }",
    "a { color:#0068ff; }",
};

// Null for a kind outside the table, and message_block then writes no label. The match is exact
// and case-sensitive. Labels enter the page without esc, so each must be valid HTML as it stands.
const char* placeholder(const std::string& kind) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"photo", "[Ảnh]"},    {"album", "[Album ảnh]"}, {"link", "[Liên kết]"},
      {"location", "[Vị trí]"}, {"file", "[Tệp]"},      {"gif", "[Ảnh GIF]"},
      {"video", "[Video]"},   {"voice", "[Tin nhắn thoại]"}, {"sticker", "[Sticker]"},
  };
  for (const auto& [k, text] : kTable)
    if (kind == k) return text;
  return nullptr;
}

// Only web addresses become links: a "javascript:" or "data:" address from
// the page must not run anything when the saved page is clicked.
bool web_address(std::string_view href) {
  auto starts = [&](std::string_view scheme) {
    if (href.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = href[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// A picture the export saved: "images/" and a plain file name (the number,
// the safe message id and the extension). Anything else, a remote address
// or a path out of the folder, is shown as a missing picture.
bool exported_picture(std::string_view file) {
  constexpr std::string_view kFolder = "images/";
  if (!file.starts_with(kFolder)) return false;
  const std::string_view name = file.substr(kFolder.size());
  // The leading dot rules out "." and "..", which would name a folder instead of a picture.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
    // A slash or backslash would lead into another folder, and in a link "%2F" stands for a slash
    // while "?" or "#" ends the file name. Bytes from 0x80 up pass, so UTF-8 names are allowed.
    switch (c) {
      case '/': case '\\': case ':': case '%': case '?': case '#': case '"': case '\'': case '<': case '>': case '&':
        return false;
      default: break;
    }
  }
  return true;
}

// Escaping must come first, or the inserted tags would be escaped too: "a<b", a newline and "c"
// become "a&lt;b<br>c".
std::string text_block(const std::string& text) {
  std::string escaped = esc(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n')
      out += "<br>";
    else
      out += c;
  }
  return out;
}

// Appends one message to `out`. `last_day` carries the day text of the previous message in and of
// this one out, so the caller must pass the same variable for the whole page.
void message_block(std::string& out, const ExportMessage& m, std::optional<std::string>& last_day) {
  auto local = local_time(m.ts);
  if (local) {
    std::string day = local->format("%A %d/%m/%Y");
    if (!last_day || *last_day != day) out += fmt::format("<div class=\"day\">{}</div>\n", esc(day));
    last_day = std::move(day);
  } else {
    // After a message without a usable time the day is unknown, so the next dated message prints
    // its separator again, even for the same day.
    last_day.reset();
  }
  out += m.me ? "<div class=\"msg me\"><div class=\"bubble\">" : "<div class=\"msg other\"><div class=\"bubble\">";
  if (!m.me) out += fmt::format("<div class=\"sender\">{}</div>", esc(m.sender));
  // The label stands in for media that has no picture entry; with entries, the picture block below
  // shows either the picture or why it is missing.
  if (m.images.empty()) {
    if (const char* p = placeholder(m.kind)) out += fmt::format("<div class=\"kind\">{}</div>", p);
  }
  if (!m.text.empty()) out += fmt::format("<div class=\"text\">{}</div>", text_block(m.text));
  if (m.extra && m.extra->is_object()) {
    auto href = m.extra->find("href");
    if (href != m.extra->end() && href->is_string()) {
      const auto& h = href->get_ref<const std::string&>();
      const std::string e = esc(h);
      // An address of another scheme is still shown, but as escaped text that cannot be clicked.
      if (web_address(h))
        out += fmt::format("<div class=\"text\"><a href=\"{}\" target=\"_blank\">{}</a></div>", e, e);
      else
        out += fmt::format("<div class=\"text\">{}</div>", e);
    }
  }
  if (!m.images.empty()) {
    out += "<div class=\"imgs\">";
    for (const auto& img : m.images) {
      if (img.file && exported_picture(*img.file)) {
        const std::string f = esc(*img.file);
        out += fmt::format("<a href=\"{}\" target=\"_blank\"><img src=\"{}\" loading=\"lazy\" alt=\"\"></a>", f, f);
      } else {
        out += "<span class=\"missing\">(ảnh không tải được";
        if (img.error) out += ": " + esc(*img.error);
        out += ")</span>";
      }
    }
    out += "</div>";
  }
  out += fmt::format("<div class=\"time\">{}</div></div></div>\n", fmt_ts(m.ts));
}

Result<void> io_error(const fs::path& path, int code) {
  return err(fmt::format("{} ({})", std::generic_category().message(code), path.string()));
}

}  // namespace

// Works byte by byte on the input only, so the "&" of an inserted entity is not escaped again.
// UTF-8 bytes pass unchanged. The single quote is not escaped, so attributes holding escaped data
// must use double quotes.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string fmt_ts(std::optional<int64_t> ms) {
  auto local = local_time(ms);
  return local ? local->format("%d/%m/%Y %H:%M") : "??";
}

std::string render_html(const BridgeExport& conv, int64_t now_ms) {
  size_t pictures = 0;
  size_t guess = 4096;
  for (const auto& m : conv.messages) {
    // Only a starting capacity; a low guess costs a reallocation, not text. A message with 100
    // bytes of text, a 10-byte sender and two pictures adds 200 + 100 + 10 + 240 = 550.
    guess += 200 + m.text.size() + m.sender.size() + m.images.size() * 120;
    // Uses the same test as message_block, so the header's count matches the pictures the page
    // shows.
    for (const auto& img : m.images)
      if (img.file && exported_picture(*img.file)) ++pictures;
  }
  std::string out;
  out.reserve(guess);
  out += "<!doctype html>\n";
  out += "<html lang=\"vi\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1\">\n";
  out += fmt::format("<title>{}</title>\n", esc(conv.name));
  out += "<style>\n";
  // The styles are appended directly because fmt would read their braces as replacement fields.
  for (const char* line : kStyle) {
    out += line;
    out += '\n';
  }
  out += "</style></head><body>\n";
  out += fmt::format(
      "<header><h1>{}</h1><div class=\"meta\">Tài khoản {} · {} tin nhắn · {} ảnh · xuất lúc {} bằng "
      "Vireolan</div></header>\n",
      esc(conv.name), conv.me ? esc(*conv.me) : "?", conv.messages.size(), pictures, fmt_ts(now_ms));
  out += "<main>\n";
  std::optional<std::string> last_day;
  for (const auto& m : conv.messages) message_block(out, m, last_day);
  out += "</main></body></html>\n";
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  // The temporary file sits in the target's own folder, since a rename cannot cross file systems.
  // For "conversation.html" it is ".conversation.html.part".
  fs::path part = path.parent_path() / ("." + path.filename().string() + ".part");
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return io_error(path, errno);
  int code = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) code = errno ? errno : EIO;
  // Buffered bytes may reach the disk only at close, so a full disk can first show here. An
  // earlier write error is kept as the one to report.
  if (std::fclose(f) != 0 && code == 0) code = errno ? errno : EIO;
  // The rename runs only after a complete write and close, and it replaces an existing file of
  // that name.
  if (code == 0 && std::rename(part.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    std::remove(part.c_str());
    return io_error(path, code);
  }
  return {};
}

Result<void> write_html(const fs::path& path, const BridgeExport& conv, int64_t now_ms) {
  return write_file(path, render_html(conv, now_ms));
}

}  // namespace exporter

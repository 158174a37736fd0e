// The core side of a conversation export: 5,000 messages with 200 pictures of
// 150 kB each from a fake page that answers at once, from the call to the
// summary (reading the answer, decoding and writing the pictures, building and
// writing the page). Prints the time and the peak memory the export added.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "bridge/app_state.h"
#include "bridge/bridge.h"
#include "export/conversation_export.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/queries_accounts.h"
#include "store/schema.h"
#include "support/fake_page.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kMessages = 5000;
// Should divide kMessages evenly: 5000 / 200 = 25 puts a picture on messages 0, 25, ... 4975,
// exactly 200. It must not exceed kMessages, or the quotient used as a divisor in main becomes
// zero.
constexpr int kPictures = 200;
// Size before encoding: 153,600 bytes, which become 204,800 base64 characters with no padding.
constexpr size_t kPictureBytes = 150 * 1024;

// Packs three bytes into 24 bits and writes them as four 6-bit indexes, highest first: "Man" gives
// 19, 22, 5, 46, so "TWFu". The uint8_t casts keep bytes from 0x80 up from being sign-extended
// into their neighbours' bits. Empty input gives an empty string.
std::string b64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(n >> k) & 63];
  }
  // The loop leaves zero, one or two bytes. One byte fills two characters and takes two padding
  // signs ("M" gives "TQ=="); two bytes fill three characters and take one.
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Peak resident memory in kB since the last reset.
long peak_kb() {
  // atol skips the blanks after the six-character label and stops at the unit. Without such a line
  // the result is -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Memory resident right now, read the same way as the peak; main uses it as the baseline to
// subtract.
long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Processor time of the whole process (all threads), user and system.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Makes the kernel lower the recorded peak to the present resident size. The temporary stream is
// closed at the end of the statement, so the write has been made when the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vireolan-bench-export-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");

  testing_support::FakeShell shell(dir);
  runtime::Runtime rt(2);
  runtime::RealClock clock;
  runtime::SystemRandom random;
  // The store is in memory, so database writes to disk are not in the time; the exported files do
  // go to the disk.
  AppState state(shell, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
  {
    auto lk = state.db();
    if (!db::ensure_schema(lk.db)) return 1;
    db::Account a;
    a.id = "A";
    a.name = "Bench";
    a.kind = "zalo";
    a.status = "logged_in";
    a.createdAt = 1;
    if (!db::insert_account(lk.db, a)) return 1;
  }
  shell::ViewSpec view;
  view.label = "zalo-A";
  view.url = "https://chat.zalo.me/";  // calls reach only a view on a bridge site
  view.bounds = shell::Rect{0, 0, 800, 600};
  if (!shell.create_view(view)) return 1;

  // The page's answer, and one picture's bytes (each picture differs in its first bytes).
  Json messages = Json::array();
  // Odd messages are the account's own, even ones come from "200000000004", the conversation
  // exported below. Times are in milliseconds, one minute apart.
  for (int i = 0; i < kMessages; ++i) {
    Json m{{"msgId", std::to_string(7000000000000 + i)}, {"cliMsgId", nullptr},
           {"ts", 1741300000000 + int64_t(i) * 60000}, {"fromUid", i % 2 ? "0" : "200000000004"},
           {"sender", i % 2 ? "Lan Anh" : "Hoàng Yến"}, {"me", i % 2 == 1}, {"kind", "text"},
           {"text", "Tin nhắn số " + std::to_string(i) + ": chị xem giúp em mẫu này nhé <3"},
           {"images", Json::array()}, {"extra", nullptr}};
    if (i % (kMessages / kPictures) == 0) {
      m["kind"] = "photo";
      m["images"].push_back(Json{{"idx", 0}, {"url", "/p.png"}, {"width", 1280}, {"height", 960}, {"title", ""},
                                 {"blob", "blob:http://x/" + std::to_string(i)}});
    }
    messages.push_back(std::move(m));
  }
  const Json answer{{"opened", Json::object()}, {"loaded", kMessages}, {"name", "Hoàng Yến"}, {"me", "Lan Anh"},
                    {"messages", std::move(messages)}};
  // Each picture's answer as the page sends it, made beforehand: only reading
  // it (as the shell does) is the core's work.
  std::map<std::string, std::string> picture_answers;
  {
    std::string picture(kPictureBytes, '\0');
    // The cast keeps bits 13 to 20 of the product, so the bytes vary along the picture and are the
    // same in every run.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const auto& m : answer["messages"]) {
      for (const auto& img : m["images"]) {
        const std::string tag = img["blob"].get<std::string>();
        std::string bytes = picture;
        // Overwrites as many bytes as the tag has, so the picture keeps its size.
        bytes.replace(0, tag.size(), tag);
        picture_answers[tag] = Json{{"mime", "image/jpeg"}, {"size", bytes.size()}, {"b64", b64(bytes)}}.dump();
      }
    }
  }
  // Serialised here, outside the timing; the handler below parses it again on the call, so that
  // reading is timed.
  const std::string answer_text = answer.dump();

  shell.set_command_handler([&](const shell::Caller& c, const std::string& cmd, Json args, shell::Reply reply) {
    if (cmd == "bridge_result")
      reply(true, bridge::bridge_result(state.bridge, c, args));
    else
      reply(false, "unknown command");
  });
  shell.on_evaluate = [&](const std::string& label, const std::string& script) {
    auto call = testing_support::parse_call(label, script);
    if (!call) return;
    // Only these three methods are known. Anything else is refused, so an export that starts using
    // another page call gets an error instead of a made-up answer.
    if (call->method == "status") {
      testing_support::answer_call(shell, *call, true, Json{{"host", "chat.zalo.me"}, {"loggedIn", true}});
    } else if (call->method == "exportConversation") {
      testing_support::answer_call(shell, *call, true, Json::parse(answer_text));
    } else if (call->method == "fetchBlob") {
      testing_support::answer_call(shell, *call, true,
                                   Json::parse(picture_answers.at(call->params["url"].get<std::string>())));
    } else {
      testing_support::answer_call(shell, *call, false, "unknown method");
    }
  };

  // Taken once the page's answers are built, so the roughly 41 MB of encoded pictures held in the
  // map count as baseline, not as memory added. The peak is reset after that, as it would
  // otherwise still include the set-up.
  const long before_kb = resident_kb();
  const double cpu_before = cpu_ms();
  reset_peak();
  auto start = std::chrono::steady_clock::now();
  std::promise<Result<exporter::ExportSummary>> done;
  auto f = done.get_future();
  // The output path is passed by value into the coroutine's frame; `state` and `done` are
  // references that stay valid because main waits on the future.
  rt.spawn([](AppState& s, std::promise<Result<exporter::ExportSummary>>& p, fs::path out) -> runtime::Task<void> {
    p.set_value(co_await export_cmd::export_conversation(s, {"A", "200000000004", "Hoàng Yến", out.string(), 50000, true}));
  }(state, done, dir / "out"));
  auto r = f.get();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long peak = peak_kb();
  // Summed over threads, so it can exceed the elapsed time when work runs in parallel.
  const double cpu = cpu_ms() - cpu_before;
  rt.stop();
  if (!r) {
    std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
    return 1;
  }
  // Has to be read before the directory is removed.
  uintmax_t html = fs::file_size(r->html);
  fs::remove_all(dir);
  // 200 * 153,600 bytes is 30.72 MB, which makes the printed memory target 61.4 MB.
  const double picture_mb = double(kPictures) * double(kPictureBytes) / 1e6;
  std::printf("export_conversation, %d messages, %d pictures of %zu kB (%.1f MB), fake page, core side:\n", kMessages,
              kPictures, kPictureBytes / 1024, picture_mb);
  std::printf("  call to summary         %.0f ms (target <= 1000 ms), %.0f ms of processor time; page %.1f MB, %llu "
              "pictures saved\n",
              ms, cpu, double(html) / 1e6, static_cast<unsigned long long>(r->images));
  std::printf("  peak memory added       %.1f MB over %.1f MB resident before (target <= %.1f MB: twice the pictures)\n",
              double(peak - before_kb) / 1024.0, double(before_kb) / 1024.0, 2 * picture_mb);
  return 0;
}

#pragma once
// The decoded arguments of every command, one struct per argument shape.
// `fields(d)` names the camelCase keys in the order the table decodes them;
// a std::optional member is an optional argument (missing or null: absent).
// A handler of the command table takes (AppState&, const <struct>&).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sending/jobs.h"
#include "store/records.h"

namespace app::cmd {

using Json = nlohmann::ordered_json;

// A named record (settings::AppSettings, settings::AccountSettings,
// friends::Settings) as its JSON object; the record's own reader takes it from
// here, and answers a failure with app::invalid_args_text for the key.
struct Object {
  Json value = Json::object();
};

// The same, for a record that may also come as an array of its values in
// field order (friends::Settings).
struct ObjectOrArray {
  Json value = Json::object();
};

// One recipient of add_jobs: an object by key, or an array of two to five
// values in field order.
using jobs::NewJobTarget;

// ---- shapes shared by several commands ----

struct None {
  template <class D>
  void fields(D&) {}
};

struct AccountId {
  std::string accountId;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
  }
};

struct Id {
  std::string id;
  template <class D>
  void fields(D& d) {
    d("id", id);
  }
};

struct RetryBatch {
  std::string id;
  std::optional<bool> pressed;  // true: only the failed jobs that may have gone out
  template <class D>
  void fields(D& d) {
    d("id", id);
    d("pressed", pressed);
  }
};

struct Ids {
  std::vector<std::string> ids;
  template <class D>
  void fields(D& d) {
    d("ids", ids);
  }
};

struct Path {
  std::string path;
  template <class D>
  void fields(D& d) {
    d("path", path);
  }
};

struct Paths {
  std::vector<std::string> paths;
  template <class D>
  void fields(D& d) {
    d("paths", paths);
  }
};

struct AccountPath {
  std::string accountId;
  std::string path;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("path", path);
  }
};

struct AccountLimit {
  std::string accountId;
  std::optional<int64_t> limit;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("limit", limit);
  }
};

struct IdName {
  std::string id;
  std::string name;
  template <class D>
  void fields(D& d) {
    d("id", id);
    d("name", name);
  }
};

// ---- application shell ----

struct SaveAppSettings {
  Object settings;
  template <class D>
  void fields(D& d) {
    d("settings", settings);
  }
};

struct SaveAccountSettings {
  std::string accountId;
  Object settings;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("settings", settings);
  }
};

// ---- account windows and page bridge ----

struct AddAccount {
  std::optional<std::string> name;
  std::optional<std::string> kind;
  template <class D>
  void fields(D& d) {
    d("name", name);
    d("kind", kind);
  }
};

// The two page-bridge commands also read `token`: the per-view secret the
// shell handed the page's script; the bridge drops a message without the
// right one.
struct BridgeEvent {
  std::string view;  // label of the calling view
  std::string kind;
  Json payload;
  std::optional<std::string> token;
  template <class D>
  void fields(D& d) {
    d.calling_view(view);
    d("kind", kind);
    d("payload", payload);
    d("token", token);
  }
};

struct BridgeResult {
  std::string view;  // label of the calling view: an answer counts only from the view asked
  std::string id;
  bool ok = false;
  Json data;
  std::optional<std::string> token;
  std::optional<bool> pressed;  // a failure after the page pressed send
  template <class D>
  void fields(D& d) {
    d.calling_view(view);
    d("id", id);
    d("ok", ok);
    d("data", data);
    d("token", token);
    d("pressed", pressed);
  }
};

// The page asks whether it may press send in the call `id`.
struct BridgePressing {
  std::string view;
  std::string id;
  std::optional<std::string> token;
  template <class D>
  void fields(D& d) {
    d.calling_view(view);
    d("id", id);
    d("token", token);
  }
};

struct ZaloCall {
  std::string accountId;
  std::string method;
  std::optional<Json> params;
  std::optional<uint64_t> timeoutMs;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("method", method);
    d("params", params);
    d("timeoutMs", timeoutMs);
  }
};

// ---- shell facilities for the front end ----

struct PickFiles {
  std::optional<std::string> title;
  bool folder = false;
  bool multiple = false;
  Json filters = Json::array();  // [{name, extensions: [...]}], read by the handler
  template <class D>
  void fields(D& d) {
    d("title", title);
    d("folder", folder);
    d("multiple", multiple);
    d("filters", filters);
  }
};

struct Url {
  std::string url;
  template <class D>
  void fields(D& d) {
    d("url", url);
  }
};

struct Text {
  std::string text;
  template <class D>
  void fields(D& d) {
    d("text", text);
  }
};

struct SetZaloViewport {
  std::string accountId;
  double x = 0, y = 0, w = 0, h = 0;
  bool visible = false;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("x", x);
    d("y", y);
    d("w", w);
    d("h", h);
    d("visible", visible);
  }
};

// ---- scheduled and bulk sending ----

// Decoded straight into what jobs::add_jobs takes.
struct AddJobs : jobs::NewJobs {
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("targets", targets);
    d("text", text);
    d("runAt", runAt);
    d("gapSecs", gapSecs);
    d("images", images);
    d("repeat", repeat);
    d("repeatEverySecs", repeatEverySecs);
    d("roundStarts", roundStarts);
    d("splitImages", splitImages);
    d("batchName", batchName);
    d("requestKey", requestKey);
  }
};

struct RenderPreview {
  std::string text;
  std::string name;
  template <class D>
  void fields(D& d) {
    d("text", text);
    d("name", name);
  }
};

struct SaveTemplate {
  std::string accountId;
  std::optional<std::string> id;
  std::string name;
  std::string text;
  std::optional<std::vector<std::string>> images;
  std::optional<bool> splitImages;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("id", id);
    d("name", name);
    d("text", text);
    d("images", images);
    d("splitImages", splitImages);
  }
};

struct ListBatches {
  std::optional<std::string> accountId;
  std::optional<int64_t> limit;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("limit", limit);
  }
};

struct ListJobs {
  std::optional<std::string> accountId;
  std::optional<std::string> batchId;
  std::optional<int64_t> limit;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("batchId", batchId);
    d("limit", limit);
  }
};

struct ClearJobs {
  std::optional<std::string> accountId;
  std::optional<std::string> status;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("status", status);
  }
};

// ---- contacts, threads and auto-reply ----

struct ListContacts {
  std::string accountId;
  std::optional<std::string> kind;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("kind", kind);
  }
};

struct SetContactsTag {
  std::string accountId;
  std::vector<std::string> ids;
  std::string tag;
  bool add = false;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("ids", ids);
    d("tag", tag);
    d("add", add);
  }
};

struct SetContactsExcluded {
  std::string accountId;
  std::vector<std::string> ids;
  bool excluded = false;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("ids", ids);
    d("excluded", excluded);
  }
};

struct SaveAutoReply {
  std::string accountId;
  std::optional<std::string> id;
  std::string keywords;
  std::string matchMode;
  std::string scope;
  std::string reply;
  std::optional<int64_t> cooldownSecs;
  std::optional<bool> enabled;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("id", id);
    d("keywords", keywords);
    d("matchMode", matchMode);
    d("scope", scope);
    d("reply", reply);
    d("cooldownSecs", cooldownSecs);
    d("enabled", enabled);
  }
};

struct ClearThreadAutoreply {
  std::string accountId;
  std::string targetId;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("targetId", targetId);
  }
};

// ---- friend requests ----

struct FriendSaveSettings {
  std::string accountId;
  ObjectOrArray settings;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("settings", settings);
  }
};

struct FriendPreviewMessage {
  std::string accountId;
  std::string tmpl;  // key "template"
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("template", tmpl);
  }
};

struct FriendImport {
  std::string accountId;
  std::string path;
  std::optional<std::string> groupId;
  std::optional<std::string> groupName;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("path", path);
    d("groupId", groupId);
    d("groupName", groupName);
  }
};

// ---- conversation and member export ----

struct ListGroupMembers {
  std::string accountId;
  std::string groupId;
  std::string groupName;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("groupId", groupId);
    d("groupName", groupName);
  }
};

struct ExportGroupMembers {
  std::string accountId;
  std::string targetId;
  std::string targetName;
  std::string outDir;
  std::optional<bool> withIds;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("targetId", targetId);
    d("targetName", targetName);
    d("outDir", outDir);
    d("withIds", withIds);
  }
};

struct ExportConversation {
  std::string accountId;
  std::string targetId;
  std::string targetName;
  std::string outDir;
  std::optional<int64_t> maxMessages;
  std::optional<bool> withImages;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("targetId", targetId);
    d("targetName", targetName);
    d("outDir", outDir);
    d("maxMessages", maxMessages);
    d("withImages", withImages);
  }
};

// ---- Facebook group posting ----

struct FbSearchGroups {
  std::string accountId;
  std::string keyword;
  std::optional<int64_t> limit;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("keyword", keyword);
    d("limit", limit);
  }
};

struct FbAddGroups {
  std::string accountId;
  std::vector<db::FoundGroup> groups;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("groups", groups);
  }
};

struct FbEnrichGroups {
  std::string accountId;
  std::vector<std::string> ids;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("ids", ids);
  }
};

struct FbLeaveGroup {
  std::string accountId;
  std::string groupId;
  std::optional<bool> dryRun;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("groupId", groupId);
    d("dryRun", dryRun);
  }
};

struct FbDeleteGroup {
  std::string accountId;
  std::string id;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("id", id);
  }
};

struct FbExportGroups {
  std::string accountId;
  std::string outDir;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("outDir", outDir);
  }
};

struct FbSwitchProfile {
  std::string accountId;
  std::string name;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("name", name);
  }
};

struct FbSchedulePosts {
  std::string accountId;
  std::vector<std::string> groupIds;
  std::string text;
  std::vector<std::string> images;  // required: an empty list when there is none
  std::optional<int64_t> startAt;
  std::optional<int64_t> gapMin;
  std::optional<int64_t> jitterMin;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("groupIds", groupIds);
    d("text", text);
    d("images", images);
    d("startAt", startAt);
    d("gapMin", gapMin);
    d("jitterMin", jitterMin);
  }
};

struct FbCreatePost {
  std::string accountId;
  std::string groupId;
  std::string text;
  std::vector<std::string> images;  // required
  std::optional<bool> dryRun;
  template <class D>
  void fields(D& d) {
    d("accountId", accountId);
    d("groupId", groupId);
    d("text", text);
    d("images", images);
    d("dryRun", dryRun);
  }
};

}  // namespace app::cmd

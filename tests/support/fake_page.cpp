/*
 * Plays the page's side of the bridge as plain text matching: a script counts as a call or a
 * verdict only when it fits a fixed wrapper character for character. A test gets a PageCall from
 * parse_call, may ask with press_call and look for the reply with press_verdict, then ends with
 * answer_call. Replies go through FakeShell::send, and the view's URL and token are looked up at
 * that moment, so a view closed in between sends both empty.
 */
#include "support/fake_page.h"

namespace testing_support {

std::optional<PageCall> parse_call(const std::string& label, const std::string& script) {
  static const std::string head = "(function(){ if(!window.__za){ return; } window.__za.__handle(";
  static const std::string tail = "); })();";
  // The length check keeps head and tail from overlapping in a short script.
  if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  // Brackets turn the argument list into one JSON array; with exceptions off, bad text gives a
  // discarded value that is_array() turns away.
  auto args = shell::Json::parse("[" + script.substr(head.size(), script.size() - head.size() - tail.size()) + "]",
                                 nullptr, false);
  if (!args.is_array() || args.size() != 3 || !args[0].is_string() || !args[1].is_string()) return std::nullopt;
  return PageCall{label, args[0].get<std::string>(), args[1].get<std::string>(), args[2]};
}

FakeShell::Answer answer_call(FakeShell& sh, const PageCall& call, bool ok, shell::Json data, bool pressed) {
  shell::Json args = shell::Json::object();
  args["id"] = call.id;
  args["ok"] = ok;
  args["data"] = std::move(data);
  args["token"] = sh.view_token(call.label);
  if (pressed) args["pressed"] = true;
  return sh.send(shell::Caller{call.label, sh.view_url(call.label)}, "bridge_result", std::move(args));
}

FakeShell::Answer press_call(FakeShell& sh, const PageCall& call) {
  shell::Json args = shell::Json::object();
  args["id"] = call.id;
  args["token"] = sh.view_token(call.label);
  return sh.send(shell::Caller{call.label, sh.view_url(call.label)}, "bridge_pressing", std::move(args));
}

std::optional<bool> press_verdict(const std::string& script, const std::string& id) {
  const std::string head = "window.__za && window.__za.__pressReply(" + shell::Json(id).dump() + ", ";
  if (script.rfind(head, 0) != 0) return std::nullopt;
  const std::string rest = script.substr(head.size());
  if (rest == "true);") return true;
  if (rest == "false);") return false;
  return std::nullopt;
}

}  // namespace testing_support

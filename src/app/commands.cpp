/*
 * Turns a command name with JSON arguments into one typed handler call and one answer.
 * make_command_handler asks access::allowed first, then dispatch finds the command's row in a
 * static table and calls its runner, which decodes the arguments, runs the handler, converts the
 * outcome with to_answer and replies through send. A Ui row does all of this before the call
 * returns; a Task row spawns run_task, which does the same steps on the runtime. The table is
 * built on first use and only read afterwards, and it also serves find_command, command_list and
 * check_args.
 */
#include "app/commands.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/access.h"
#include "app/log.h"
#include "base/startup_marks.h"
#include "app/settings_commands.h"
#include "settings/settings.h"
#include "app/shell_commands.h"
#include "app/accounts.h"
#include "app/friends_commands.h"
#include "friends/bulk.h"
#include "friends/friends.h"
#include "friends/members_file.h"
#include "friends/phones.h"
#include "app/page_events.h"
#include "bridge/windows.h"
#include "export/members.h"
#include "base/config.h"
#include "base/origin.h"
#include "base/user_agents.h"
#include "export/conversation_export.h"
#include "facebook/account.h"
#include "facebook/group_visits.h"
#include "facebook/groups.h"
#include "facebook/groups_csv.h"
#include "facebook/loop.h"
#include "facebook/posts.h"
#include "contacts/autoreply.h"
#include "contacts/contacts.h"
#include "contacts/thread_ui.h"
#include "sending/jobs.h"
#include "sending/templates.h"
#include "sending/scheduler_limits.h"
#include "update/updater.h"

namespace app {

namespace {

using Answer = Result<Json>;
using shell::Caller;
using shell::Reply;

// The handler of a row whose subsystem is not built yet.
struct NotBuilt {};

// Recognises Result<T> at compile time, so that to_answer can unwrap it and treat any other type
// as a plain value.
template <class T>
struct is_result : std::false_type {};
// Matches Result<void> as well, which is why to_answer has to test for that type before asking
// this trait.
template <class T>
struct is_result<Result<T>> : std::true_type {};

// A command's outcome as its answer: the JSON form of the value, null for none.
template <class T>
Answer to_answer(T&& out) {
  using V = std::remove_cvref_t<T>;
  // This test comes first because Result<void> has no value to turn into JSON; in the next branch
  // it would not compile.
  if constexpr (std::is_same_v<V, Result<void>>) {
    if (!out) return err(out.error());
    return Json(nullptr);
  } else if constexpr (is_result<V>::value) {
    if (!out) return err(out.error());
    // The forward moves the value out when the result is a temporary, as it is for both run_ui and
    // run_task, so a long list is not copied on its way to JSON.
    return Json(std::forward<T>(out).value());
  } else {
    // A plain value cannot fail here. The parentheses matter: with braces, nlohmann may take a
    // value that is already Json as the single element of a new array.
    return Json(std::forward<T>(out));
  }
}

// The one place that calls a Reply. An exception from the reply is logged and goes no further, so
// it does not reach the thread or task that runs the command, and no second answer is tried.
void send(const Reply& reply, std::string_view cmd, Answer answer) {
  try {
    if (answer.ok())
      reply(true, std::move(answer).value());
    else
      reply(false, answer.error());
  } catch (const std::exception& e) {
    log()->warn("answer to {}: {}", cmd, e.what());
  }
}

// A handler that throws is a bug; the caller still gets one answer.
Answer internal_failure(std::string_view cmd, const char* what) {
  // The exception's text goes both to the log and to the caller, as an ordinary failed answer.
  log()->error("command {} failed: {}", cmd, what);
  return err(what);
}

// Runs a handler on the current thread and chooses at compile time how its outcome becomes an
// answer. A void handler, such as the one of cancel_export, answers null; one returning a value or
// a Result goes through to_answer.
template <class A, class F>
Answer run_ui(const F& fn, AppState& state, const A& args, std::string_view name) {
  if constexpr (std::is_same_v<F, NotBuilt>) {
    return err(unsupported_text(name));
  } else {
    // The try covers to_answer too, so an exception while the value is turned into JSON ends as a
    // failed answer, just like one from the handler.
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<const F&, AppState&, const A&>>) {
        fn(state, args);
        return Json(nullptr);
      } else {
        return to_answer(fn(state, args));
      }
    } catch (const std::exception& e) {
      return internal_failure(name, e.what());
    }
  }
}

// The body of a Task row. Caller, json, reply and fn are taken by value because the coroutine goes
// on after the runner that started it has returned; references to them would dangle. The name is
// only a view and state only a reference, so both must outlive the task: row names are string
// literals, and the AppState has to stay alive while tasks run.
template <class A, class F>
runtime::Task<void> run_task(F fn, std::string_view name, AppState& state, Caller caller, Json json, Reply reply) {
  A args{};
  // Decoding happens inside the task, so a complaint about the arguments is also sent from there.
  // This path sends and returns, which keeps it at one answer per call.
  if (auto bad = decode_args(name, json, caller, args)) {
    send(reply, name, err(*bad));
    co_return;
  }
  // Stands as the final answer only for a NotBuilt row, for which the block below is compiled out;
  // otherwise the handler's outcome or its exception replaces it.
  Answer answer = err(unsupported_text(name));
  if constexpr (!std::is_same_v<F, NotBuilt>) {
    try {
      // fn lives in this coroutine's frame until the handler is done. That matters when the
      // handler is itself a coroutine lambda with captures, like the wrapper made by heavy, since
      // its body reads them from the closure. args is not used again after the move.
      auto out = co_await fn(state, std::move(args));
      answer = to_answer(std::move(out));
    } catch (const std::exception& e) {
      answer = internal_failure(name, e.what());
    }
  }
  send(reply, name, std::move(answer));
}

using RunFn = std::function<void(AppState&, const Caller&, Json, Reply)>;

// One command of the table. check only decodes the arguments, run decodes and calls the real
// handler, and stub decodes in the same way but answers with a fixed text, so argument errors are
// the same in all three.
struct Row {
  CommandInfo info;
  std::function<std::optional<std::string>(const Caller&, const Json&)> check;
  RunFn run, stub;
};

// Stands in for a handler in ui_runner. Decoding and answering still take their usual path; only
// the work is replaced by the text "stub".
template <class A>
Json stub_ui(AppState&, const A&) {
  return Json("stub");
}

// The same for task_runner, which awaits what its handler returns, so the stub has to be a
// coroutine as well.
template <class A>
runtime::Task<Json> stub_task(AppState&, A) {
  co_return Json("stub");
}

// Fills in what both kinds of row share. The row is not complete yet: built stays false and run
// and stub stay empty until ui_row or task sets them, and calling an empty std::function throws.
template <class A>
Row row_base(std::string_view name, Runs runs, bool in_table) {
  Row r{CommandInfo{name, runs, in_table, arg_specs<A>(), false}, {}, {}, {}};
  // The closure keeps name as a view, so a row must be given a name that lives as long as the
  // table, such as a literal.
  r.check = [name](const Caller& caller, const Json& json) {
    A args{};
    // Nothing comes back when the arguments decode, the error text when they do not. The decoded
    // values are dropped.
    return decode_args(name, json, caller, args);
  };
  return r;
}

// Makes a runner that has decoded, run and answered by the time it returns, so it can use the
// caller by reference and keep the arguments on its own stack. A handler that needs them later
// must copy them.
template <class A, class F>
RunFn ui_runner(std::string_view name, F fn) {
  return [name, fn](AppState& state, const Caller& caller, Json json, Reply reply) {
    A args{};
    if (auto bad = decode_args(name, json, caller, args)) return send(reply, name, err(*bad));
    send(reply, name, run_ui(fn, state, args, name));
  };
}

// Makes a runner that only starts run_task and returns, so the answer comes later and calls may
// finish in another order than they arrived.
template <class A, class F>
RunFn task_runner(std::string_view name, F fn) {
  return [name, fn](AppState& state, const Caller& caller, Json json, Reply reply) {
    // fn is copied into each task rather than moved, because the same row serves later calls and
    // several of its tasks may be under way at once.
    state.rt.spawn(run_task<A>(fn, name, state, caller, std::move(json), std::move(reply)), std::string(name));
  };
}

// Builds the rows for both ui and in_table, which differ only in the flag stored in the info; both
// run in the same way.
template <class A, class F>
Row ui_row(std::string_view name, F fn, bool in_table) {
  Row r = row_base<A>(name, Runs::Ui, in_table);
  // Derived from the handler's type, so a row declared without a handler is marked as not built
  // without a separate flag to keep in step.
  r.info.built = !std::is_same_v<F, NotBuilt>;
  r.run = ui_runner<A>(name, std::move(fn));
  // The stub is a real function whatever F is, so even a row that is not built answers "stub" when
  // the handlers are stubbed.
  r.stub = ui_runner<A>(name, stub_ui<A>);
  return r;
}

// Runs to its end on the thread that delivers the call.
template <class A, class F = NotBuilt>
Row ui(std::string_view name, F fn = {}) {
  return ui_row<A>(name, std::move(fn), false);
}

// A UI-thread row whose decoding and answer are the table's own code.
template <class A, class F = NotBuilt>
Row in_table(std::string_view name, F fn = {}) {
  return ui_row<A>(name, std::move(fn), true);
}

// Starts one task on the shared runtime and returns; the task decodes, runs and answers.
template <class A, class F = NotBuilt>
Row task(std::string_view name, F fn = {}) {
  // Starts from the same base as a Ui row, but Runs::Task tells readers of the info that the
  // answer does not come before the call returns.
  Row r = row_base<A>(name, Runs::Task, false);
  r.info.built = !std::is_same_v<F, NotBuilt>;
  r.run = task_runner<A>(name, std::move(fn));
  r.stub = task_runner<A>(name, stub_task<A>);
  return r;
}

// A row whose work is synchronous but may take long (a bulk insert or delete
// under the database lock): it runs as a task, so the UI thread stays free.
template <class A, class F>
Row heavy(std::string_view name, F fn) {
  using R = std::invoke_result_t<const F&, AppState&, const A&>;
  // The wrapper awaits nothing, so fn holds the thread that runs the task until it is done. fn may
  // take the arguments by reference because they live in the wrapper's own frame. R is fn's return
  // type, so a Result keeps its error on the way to to_answer.
  return task<A>(name, [fn](AppState& s, A a) -> runtime::Task<R> { co_return fn(s, a); });
}

// Gives the public function the handler shape the table expects; neither the state nor the empty
// arguments are used.
Json user_agents(AppState&, const cmd::None&) { return facebook_user_agents(); }
Json sites(AppState&, const cmd::None&) { return facebook_sites(); }

// The answer holds every job made: built by moving the jobs' texts into it.
Result<Json> add_jobs(AppState& state, const cmd::AddJobs& args) {
  // Not const, because the loop below moves the texts out of its jobs; they are spent after that.
  auto made = jobs::add_jobs(state, args);
  if (!made) return err(made.error());
  Json out = Json::array();
  // Json has no reserve of its own, so the loop works on the array inside it. The reference stays
  // good because out is not reassigned before the return.
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(made->size());
  // The entries keep the order in which the jobs were made, one for each job.
  for (db::Job& job : *made) items.push_back(db::job_json(std::move(job)));
  return out;
}

// An absent pressed counts as false. The answer carries both fields of the result, for example
// {"retried": 3, "maybeSent": 1}.
Result<Json> retry_batch(AppState& state, const cmd::RetryBatch& args) {
  auto r = jobs::retry_batch(state, args.id, args.pressed.value_or(false));
  if (!r) return err(r.error());
  // nlohmann reads a list of pairs that each begin with a string as an object, so this gives two
  // named fields and not an array.
  return Json{{"retried", r->retried}, {"maybeSent", r->maybeSent}};
}

// Each row: name, where it runs, its argument shape and its handler. A row
// without a handler answers "Chưa hỗ trợ: <name>"; the comment names the
// function that will serve it.
std::vector<Row> build_rows() {
  using namespace cmd;
  // Handlers of ui and heavy rows take their arguments by const reference, those of task rows by
  // value so that they can move from them. The initializer list copies each row and std::function
  // needs a copyable target, so a lambda with a move-only capture does not compile here.
  return {
      // ---- application shell ----
      task<None>("check_update", [](AppState& s, None) { return updater::check_update(s); }),
      // Success never answers: the program restarts.
      task<None>("install_update", [](AppState& s, None) { return updater::install_update(s); }),
      ui<None>("app_settings", settings::app_settings_cmd),
      ui<SaveAppSettings>("save_app_settings", settings::save_app_settings_cmd),
      // Tasks: both reach the credential store, which may block.
      task<AccountId>("account_settings", settings::account_settings_cmd),
      task<SaveAccountSettings>("save_account_settings", settings::save_account_settings_cmd),

      // ---- shell facilities for the front end ----
      ui<None>("app_version", shell_cmd::app_version),
      // The front end's first frame with its account list is on screen.
      ui<None>("ui_shown",
               [](AppState& app, const None&) {
                 // exchange returns the earlier value, so only the first call sets the mark; a
                 // front end that loads again and repeats the call adds none.
                 if (!app.ui_shown.exchange(true)) startup_marks::mark("frame");
               }),
      task<PickFiles>("pick_files", shell_cmd::pick_files),
      task<Url>("open_url", shell_cmd::open_url),
      task<Path>("open_path", shell_cmd::open_path),
      task<Path>("reveal_path", shell_cmd::reveal_path),
      ui<Text>("copy_text", shell_cmd::copy_text),
      // Off the UI thread: it opens the files, which may sit on a slow disk.
      heavy<Paths>("check_images", shell_cmd::check_images),

      // ---- account windows and page bridge ----
      ui<None>("list_accounts", [](AppState& s, const None&) { return accounts::list_accounts(s); }),
      task<AddAccount>("add_account",
                       [](AppState& s, AddAccount a) { return accounts::add_account(s, a.name, a.kind); }),
      ui<IdName>("rename_account",
                 [](AppState& s, const IdName& a) { return accounts::rename_account(s, a.id, a.name); }),
      task<Id>("remove_account",
               [](AppState& s, Id a) { return accounts::remove_account(s, a.id); }),
      in_table<AccountId>("account_overview",
                          [](AppState& s, const AccountId& a) { return accounts::account_overview(s, a.accountId); }),
      in_table<BridgeEvent>("bridge_event",
                            [](AppState& s, const BridgeEvent& a) {
                              // The posted closure holds its own copy of the arguments, since the
                              // originals belong to ui_runner and end with the call. The handler
                              // returns nothing, so the page gets null and not the outcome of the
                              // event.
                              s.page_events.post([&s, a] {
                                accounts::bridge_event(s, a.view, a.token, a.kind, a.payload);
                              });
                            }),
      in_table<BridgeResult>("bridge_result",
                             [](AppState& s, const BridgeResult& a) {
                               // An absent pressed is passed on as false.
                               return bridge::bridge_result(s.bridge, a.view, a.token, a.id, a.ok, a.data,
                                                            a.pressed.value_or(false));
                             }),
      // A task: the press mark is a database write, kept off the UI thread.
      task<BridgePressing>("bridge_pressing",
                           [](AppState& s, BridgePressing a) -> runtime::Task<bool> {
                             // The page receives the outcome as a bare JSON true or false, through
                             // the last branch of to_answer.
                             co_return bridge::bridge_pressing(s.bridge, a.view, a.token, a.id);
                           }),
      task<AccountId>("zalo_status",
                      [](AppState& s, AccountId a) { return bridge::zalo_status(s.bridge, std::move(a.accountId)); }),
      task<ZaloCall>("zalo_call",
                     [](AppState& s, ZaloCall a) {
                       // This lambda is not a coroutine, so its argument a is gone soon after it
                       // returns the task. The function it calls must therefore take its
                       // parameters by value, as accounts::zalo_call does; a reference parameter
                       // would be left pointing at a dead string. The same holds for the other
                       // task rows that pass fields of a on.
                       return accounts::zalo_call(s, std::move(a.accountId), std::move(a.method),
                                                  std::move(a.params), a.timeoutMs);
                     }),
      in_table<None>("queue_snapshot", [](AppState& s, const None&) { return queue::queue_snapshot(s.queue); }),
      task<SetZaloViewport>("set_zalo_viewport",
                            [](AppState& s, SetZaloViewport a) {
                              // The braces build the callee's argument from the fields by
                              // position.
                              return bridge::set_zalo_viewport(s, {a.accountId, a.x, a.y, a.w, a.h, a.visible});
                            }),
      task<AccountId>("open_zalo", [](AppState& s, AccountId a) { return bridge::open_zalo(s, a.accountId); }),
      task<AccountId>("close_zalo", [](AppState& s, AccountId a) { return bridge::close_zalo(s, a.accountId); }),
      task<AccountId>("reload_account_window",
                      [](AppState& s, AccountId a) { return bridge::reload_account_window(s, a.accountId); }),

      // ---- scheduled and bulk sending ----
      heavy<AddJobs>("add_jobs", add_jobs),
      ui<AccountId>("scheduler_info",
                    [](AppState& s, const AccountId& a) { return scheduler::scheduler_info(s, a.accountId); }),
      ui<RenderPreview>("render_preview",
                        [](AppState& s, const RenderPreview& a) {
                          return templates::render_preview(s, a.text, a.name);
                        }),
      ui<AccountId>("list_templates",
                    [](AppState& s, const AccountId& a) { return templates::list_templates(s, a.accountId); }),
      ui<SaveTemplate>("save_template",
                       [](AppState& s, const SaveTemplate& a) {
                         // The braced values are matched by position, not by name, so their order
                         // has to follow the struct that save_template takes. Two neighbours of
                         // the same type could be swapped without a compile error.
                         return templates::save_template(
                             s, {a.accountId, a.id, a.name, a.text, a.images, a.splitImages});
                       }),
      ui<Id>("delete_template", [](AppState& s, const Id& a) { return templates::delete_template(s, a.id); }),
      ui<ListBatches>("list_batches",
                      [](AppState& s, const ListBatches& a) { return jobs::list_batches(s, a.accountId, a.limit); }),
      ui<IdName>("rename_batch", [](AppState& s, const IdName& a) { return jobs::rename_batch(s, a.id, a.name); }),
      heavy<Id>("cancel_batch", [](AppState& s, const Id& a) { return jobs::cancel_batch(s, a.id); }),
      heavy<RetryBatch>("retry_batch", retry_batch),
      heavy<Id>("delete_batch", [](AppState& s, const Id& a) { return jobs::delete_batch(s, a.id); }),
      ui<ListJobs>("list_jobs",
                   [](AppState& s, const ListJobs& a) { return jobs::list_jobs(s, a.accountId, a.batchId, a.limit); }),
      heavy<Ids>("run_jobs_now", [](AppState& s, const Ids& a) { return jobs::run_jobs_now(s, a.ids); }),
      ui<Id>("cancel_job", [](AppState& s, const Id& a) { return jobs::cancel_job(s, a.id); }),
      ui<Id>("delete_job", [](AppState& s, const Id& a) { return jobs::delete_job(s, a.id); }),
      heavy<Ids>("delete_jobs", [](AppState& s, const Ids& a) { return jobs::delete_jobs(s, a.ids); }),
      heavy<ClearJobs>("clear_jobs",
                       [](AppState& s, const ClearJobs& a) { return jobs::clear_jobs(s, a.accountId, a.status); }),

      // ---- contacts, threads and auto-reply ----
      ui<ListContacts>("list_contacts",
                       [](AppState& s, const ListContacts& a) { return contacts::list_contacts(s, a.accountId, a.kind); }),
      task<AccountId>("sync_contacts", [](AppState& s, AccountId a) { return contacts::sync_contacts(s, a.accountId); }),
      task<AccountId>("refresh_threads",
                      [](AppState& s, AccountId a) { return contacts::refresh_threads(s, a.accountId); }),
      ui<SetContactsTag>("set_contacts_tag",
                         [](AppState& s, const SetContactsTag& a) {
                           return contacts::set_contacts_tag(s, a.accountId, a.ids, a.tag, a.add);
                         }),
      ui<SetContactsExcluded>("set_contacts_excluded",
                              [](AppState& s, const SetContactsExcluded& a) {
                                return contacts::set_contacts_excluded(s, a.accountId, a.ids, a.excluded);
                              }),
      ui<AccountId>("list_auto_replies",
                    [](AppState& s, const AccountId& a) { return autoreply::list_auto_replies(s, a.accountId); }),
      ui<SaveAutoReply>("save_auto_reply",
                        [](AppState& s, const SaveAutoReply& a) {
                          // Also filled by position: a field added to the callee's struct has to
                          // be added here at the same place.
                          return autoreply::save_auto_reply(
                              s, {a.accountId, a.id, a.keywords, a.matchMode, a.scope, a.reply, a.cooldownSecs,
                                  a.enabled});
                        }),
      ui<Id>("delete_auto_reply", [](AppState& s, const Id& a) { return autoreply::delete_auto_reply(s, a.id); }),
      ui<AccountLimit>("auto_reply_log",
                       [](AppState& s, const AccountLimit& a) {
                         // fb_list_posts uses the same AccountLimit shape, so a change to its
                         // fields changes the arguments of both commands.
                         return autoreply::auto_reply_log(s, a.accountId, a.limit);
                       }),
      ui<AccountId>("list_thread_autoreply",
                    [](AppState& s, const AccountId& a) { return thread_ui::list_thread_autoreply(s, a.accountId); }),
      in_table<ClearThreadAutoreply>("clear_thread_autoreply",
                                     [](AppState& s, const ClearThreadAutoreply& a) {
                                       return thread_ui::clear_thread_autoreply(s, a.accountId, a.targetId);
                                     }),

      // ---- friend requests ----
      ui<AccountId>("friend_list",
                    [](AppState& s, const AccountId& a) { return friends::friend_list(s, a.accountId); }),
      ui<AccountId>("friend_settings",
                    [](AppState& s, const AccountId& a) { return friends::friend_settings(s, a.accountId); }),
      ui<FriendSaveSettings>("friend_save_settings", friends::friend_save_settings_cmd),
      ui<FriendPreviewMessage>("friend_preview_message",
                               [](AppState& s, const FriendPreviewMessage& a) {
                                 return friends::friend_preview_message(s, a.accountId, a.tmpl);
                               }),
      // Tasks: each reads a whole file the user picked.
      heavy<FriendImport>("friend_import",
                          [](AppState& s, const FriendImport& a) {
                            return friends::friend_import(s, a.accountId, a.path, a.groupId, a.groupName);
                          }),
      heavy<AccountPath>("friend_import_phones",
                         [](AppState& s, const AccountPath& a) {
                           // AccountPath is shared with fb_import_groups, so the two commands
                           // accept the same arguments.
                           return friends::friend_import_phones(s, a.accountId, a.path);
                         }),
      heavy<Path>("import_member_targets",
                  [](AppState&, const Path& a) { return friends::import_member_targets(a.path); }),
      heavy<Path>("import_phone_targets", [](AppState&, const Path& a) { return phones::import_phone_targets(a.path); }),
      heavy<Ids>("friend_requeue", [](AppState& s, const Ids& a) { return friends::friend_requeue(s, a.ids); }),
      heavy<Ids>("friend_delete", [](AppState& s, const Ids& a) { return friends::friend_delete(s, a.ids); }),
      task<Id>("friend_send_now", [](AppState& s, Id a) { return friends::friend_send_now(s, std::move(a.id)); }),
      task<Id>("friend_recall_now", [](AppState& s, Id a) { return friends::friend_recall_now(s, std::move(a.id)); }),
      task<AccountId>("friend_check_accepted",
                      [](AppState& s, AccountId a) { return friends::friend_check_accepted(s, std::move(a.accountId)); }),
      task<AccountId>("friend_recall_tool_sent",
                      [](AppState& s, AccountId a) { return friends::friend_recall_tool_sent(s, std::move(a.accountId)); }),
      task<AccountId>("friend_recall_all_zalo",
                      [](AppState& s, AccountId a) { return friends::friend_recall_all_zalo(s, std::move(a.accountId)); }),
      task<AccountId>("friend_bulk_cancel",
                      [](AppState& s, AccountId a) { return friends::friend_bulk_cancel(s, std::move(a.accountId)); }),

      // ---- conversation and member export ----
      task<ListGroupMembers>("list_group_members",
                             [](AppState& s, ListGroupMembers a) {
                               return export_cmd::list_group_members(s, std::move(a.accountId), std::move(a.groupId),
                                                                     std::move(a.groupName));
                             }),
      task<ExportGroupMembers>("export_group_members",
                               [](AppState& s, ExportGroupMembers a) {
                                 return export_cmd::export_group_members(
                                     s, {std::move(a.accountId), std::move(a.targetId), std::move(a.targetName),
                                         std::move(a.outDir), a.withIds});
                               }),
      task<AccountId>("cancel_members_export",
                      [](AppState& s, AccountId a) { return export_cmd::cancel_members_export(s, std::move(a.accountId)); }),
      task<ExportConversation>("export_conversation",
                               [](AppState& s, ExportConversation a) {
                                 // maxMessages and withImages are passed on just as decoded; no
                                 // default is filled in here, unlike dryRun in fb_create_post.
                                 return export_cmd::export_conversation(
                                     s, {std::move(a.accountId), std::move(a.targetId), std::move(a.targetName),
                                         std::move(a.outDir), a.maxMessages, a.withImages});
                               }),
      ui<None>("cancel_export", [](AppState& s, const None&) { export_cmd::cancel_export(s); }),

      // ---- Facebook group posting ----
      in_table<None>("facebook_user_agents", user_agents),
      in_table<None>("facebook_sites", sites),
      ui<AccountId>("fb_list_groups",
                    [](AppState& s, const AccountId& a) { return facebook::fb_list_groups(s, a.accountId); }),
      task<AccountId>("fb_sync_groups",
                      [](AppState& s, AccountId a) { return facebook::fb_sync_groups(s, std::move(a.accountId)); }),
      task<FbSearchGroups>("fb_search_groups",
                           [](AppState& s, FbSearchGroups a) {
                             return facebook::fb_search_groups(s, std::move(a.accountId), std::move(a.keyword),
                                                               a.limit);
                           }),
      ui<FbAddGroups>("fb_add_groups",
                      [](AppState& s, const FbAddGroups& a) {
                        return facebook::fb_add_groups(s, a.accountId, a.groups);
                      }),
      task<FbEnrichGroups>("fb_enrich_groups",
                           [](AppState& s, FbEnrichGroups a) {
                             return facebook::fb_enrich_groups(s, std::move(a.accountId), std::move(a.ids));
                           }),
      task<FbLeaveGroup>("fb_leave_group",
                         [](AppState& s, FbLeaveGroup a) {
                           // An absent dryRun counts as false, so only an explicit true asks for a
                           // dry run.
                           return facebook::fb_leave_group(s, std::move(a.accountId), std::move(a.groupId),
                                                           a.dryRun.value_or(false));
                         }),
      in_table<FbDeleteGroup>("fb_delete_group",
                              [](AppState& s, const FbDeleteGroup& a) {
                                return facebook::fb_delete_group(s, a.accountId, a.id);
                              }),
      // A task: a large file is read and parsed off the UI thread.
      heavy<AccountPath>("fb_import_groups",
                         [](AppState& s, const AccountPath& a) { return facebook::fb_import_groups(s, a.accountId, a.path); }),
      ui<FbExportGroups>("fb_export_groups", [](AppState& s, const FbExportGroups& a) {
        return facebook::fb_export_groups(s, a.accountId, a.outDir);
      }),
      task<AccountId>("fb_list_profiles",
                      [](AppState& s, AccountId a) { return facebook::fb_list_profiles(s, std::move(a.accountId)); }),
      task<FbSwitchProfile>("fb_switch_profile",
                            [](AppState& s, FbSwitchProfile a) {
                              return facebook::fb_switch_profile(s, std::move(a.accountId), std::move(a.name));
                            }),
      ui<AccountLimit>("fb_list_posts",
                       [](AppState& s, const AccountLimit& a) {
                         return facebook::fb_list_posts(s, a.accountId, a.limit);
                       }),
      ui<FbSchedulePosts>("fb_schedule_posts",
                          [](AppState& s, const FbSchedulePosts& a) {
                            return facebook::fb_schedule_posts(
                                s, {a.accountId, a.groupIds, a.text, a.images, a.startAt, a.gapMin, a.jitterMin});
                          }),
      task<FbCreatePost>("fb_create_post",
                         [](AppState& s, FbCreatePost a) {
                           // As with fb_leave_group, leaving dryRun out asks for the real thing.
                           return facebook::fb_create_post(s, {std::move(a.accountId), std::move(a.groupId),
                                                               std::move(a.text), std::move(a.images),
                                                               a.dryRun.value_or(false)});
                         }),
      ui<Id>("fb_post_now", [](AppState& s, const Id& a) { return facebook::fb_post_now(s, a.id); }),
      ui<Id>("fb_cancel_post", [](AppState& s, const Id& a) { return facebook::fb_cancel_post(s, a.id); }),
      ui<Id>("fb_delete_post", [](AppState& s, const Id& a) { return facebook::fb_delete_post(s, a.id); }),
      ui<AccountId>("fb_scheduler_info",
                    [](AppState& s, const AccountId& a) { return facebook::fb_scheduler_info(s, a.accountId); }),
  };
}

// The rows and what is derived from them. rows is filled by its member initializer before the
// constructor body runs, so the loop there sees the finished list.
struct Table {
  std::vector<Row> rows = build_rows();
  std::vector<CommandInfo> infos;
  // The bounds start the wrong way round so that the first row sets both of them.
  size_t min_len = SIZE_MAX, max_len = 0;

  // Copies every info, in table order, into the list that command_list returns, and finds the
  // shortest and longest name for the quick test in find.
  Table() {
    for (const Row& r : rows) {
      infos.push_back(r.info);
      min_len = std::min(min_len, r.info.name.size());
      max_len = std::max(max_len, r.info.name.size());
    }
  }

  const Row* find(std::string_view name) const {
    // Names run from 8 characters ("ui_shown") to 23 ("friend_recall_tool_sent"), so a name of 5
    // or of 200 characters is turned away without looking at a row.
    if (name.size() < min_len || name.size() > max_len) return nullptr;
    // The first match wins: a second row with the same name would never be reached, though
    // command_list would still show it.
    for (const Row& r : rows)
      if (r.info.name.size() == name.size() && r.info.name == name) return &r;
    return nullptr;
  }
};

// A function-local static is built once, on first use, even if several threads arrive together. It
// is const from then on, so lookups need no lock, and pointers into it stay valid while the
// program runs.
const Table& table() {
  static const Table t;
  return t;
}

// Names in log lines: a refused call's name comes from the page.
std::string shown_name(std::string_view cmd) {
  // The limit counts bytes: a name of 64 is shown whole, one of 70 as its first 64 followed by the
  // ellipsis.
  return cmd.size() <= 64 ? std::string(cmd) : std::string(cmd.substr(0, 64)) + "…";
}

}  // namespace

// The handler keeps a reference to state, so the AppState must outlive it; the choice between real
// and stubbed handlers is fixed here for all its calls.
shell::CommandHandler make_command_handler(AppState& state, Handlers handlers) {
  return [&state, handlers](const Caller& caller, const std::string& cmd, Json args, Reply reply) {
    // Comes before the lookup and any decoding, so a refused call's arguments are not read. Since
    // allowed looks the name up for "ui", an unknown name from the front end gets the refusal text
    // here and not the not-found text of dispatch.
    if (!access::allowed(caller, cmd)) {
      // The front end never sends a refused name; a page may.
      auto level = caller.label == "ui" ? spdlog::level::warn : spdlog::level::debug;
      log()->log(level, "refused {} from view {}", shown_name(cmd), caller.label);
      send(reply, cmd, err(access::refusal_text(cmd)));
      return;
    }
    dispatch(state, caller, cmd, std::move(args), std::move(reply), handlers);
  };
}

// The infos keep the order of build_rows; the reference stays valid for the rest of the run.
const std::vector<CommandInfo>& command_list() { return table().infos; }

// Null for an unknown name. access::allowed relies on that to refuse such names from the front
// end.
const CommandInfo* find_command(std::string_view name) {
  const Row* r = table().find(name);
  return r ? &r->info : nullptr;
}

// Expects an admitted call: the access rules are applied in make_command_handler, and a direct
// caller of this function gets none of them. An unknown name is answered at once; otherwise
// answering is left to the row's runner.
void dispatch(AppState& state, const Caller& caller, const std::string& cmd, Json args, Reply reply,
              Handlers handlers) {
  const Row* r = table().find(cmd);
  if (!r) {
    send(reply, cmd, err(not_found_text(cmd)));
    return;
  }
  // A reference is enough, as the row belongs to the static table; copying the std::function for
  // each call would gain nothing.
  const RunFn& run = handlers == Handlers::Stubbed ? r->stub : r->run;
  // For a Ui row the reply has been called when this returns, for a Task row the work has only
  // been handed to the runtime.
  run(state, caller, std::move(args), std::move(reply));
}

// Uses the same decode_args as the runners but starts no handler and sends nothing. No text means
// that the command exists and its arguments decode.
std::optional<std::string> check_args(std::string_view cmd, const Caller& caller, const Json& args) {
  const Row* r = table().find(cmd);
  if (!r) return not_found_text(cmd);
  return r->check(caller, args);
}

std::string not_found_text(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

std::string unsupported_text(std::string_view cmd) { return fmt::format("Chưa hỗ trợ: {}", cmd); }

Json facebook_user_agents() {
  Json out = Json::array();
  // Only the key and the label of each preset go out, in the order of the presets.
  for (const auto& p : facebook::USER_AGENT_PRESETS) out.push_back(Json{{"key", p.key}, {"label", p.label}});
  return out;
}

// Reduces each configured address to its origin, so a path in the setting does not show in the
// answer. An address that does not parse gives null for its own field and leaves the other as it
// is.
Json facebook_sites() {
  auto origin = [](const std::string& url) {
    auto o = web::parse_origin(url);
    return o ? Json(web::to_string(*o)) : Json(nullptr);
  };
  return Json{{"desktop", origin(config::facebook_url())}, {"mobile", origin(config::facebook_mobile_url())}};
}

}  // namespace app

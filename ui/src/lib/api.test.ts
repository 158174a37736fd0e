import { afterEach, describe, expect, it } from "vitest";
import { resetTransport } from "../transport";
import { FakeCore } from "../test/fakeCore";
import { Api } from "./api";

afterEach(() => resetTransport());

type Row = [keyof typeof Api, unknown[], string, Record<string, unknown>];

const S = { a: 1 };
// Every command method: parameters in order, the command, the argument object.
const TABLE: Row[] = [
  ["listAccounts", [], "list_accounts", {}],
  ["addAccount", [], "add_account", { name: null, kind: "zalo" }],
  ["addAccount", ["Shop", "facebook"], "add_account", { name: "Shop", kind: "facebook" }],
  ["renameAccount", ["a1", "Mới"], "rename_account", { id: "a1", name: "Mới" }],
  ["removeAccount", ["a1"], "remove_account", { id: "a1" }],
  ["accountOverview", ["a1"], "account_overview", { accountId: "a1" }],
  ["setZaloViewport", ["a1", { x: 1.5, y: 2, w: 3, h: 4 }], "set_zalo_viewport", { accountId: "a1", x: 1.5, y: 2, w: 3, h: 4, visible: true }],
  ["setZaloViewport", ["a1", null], "set_zalo_viewport", { accountId: "a1", x: 0, y: 0, w: 0, h: 0, visible: false }],
  ["zaloStatus", ["a1"], "zalo_status", { accountId: "a1" }],
  ["zaloCall", ["a1", "toast"], "zalo_call", { accountId: "a1", method: "toast", params: null, timeoutMs: null }],
  ["zaloCall", ["a1", "toast", S, 500], "zalo_call", { accountId: "a1", method: "toast", params: S, timeoutMs: 500 }],
  ["reloadAccountWindow", ["a1"], "reload_account_window", { accountId: "a1" }],
  ["facebookUserAgents", [], "facebook_user_agents", {}],
  ["facebookSites", [], "facebook_sites", {}],
  ["accountSettings", ["a1"], "account_settings", { accountId: "a1" }],
  ["saveAccountSettings", ["a1", S], "save_account_settings", { accountId: "a1", settings: S }],
  ["appSettings", [], "app_settings", {}],
  ["saveAppSettings", [S], "save_app_settings", { settings: S }],
  ["checkUpdate", [], "check_update", {}],
  ["installUpdate", [], "install_update", {}],
  ["syncContacts", ["a1"], "sync_contacts", { accountId: "a1" }],
  ["listContacts", ["a1"], "list_contacts", { accountId: "a1", kind: null }],
  ["listContacts", ["a1", "group"], "list_contacts", { accountId: "a1", kind: "group" }],
  ["refreshThreads", ["a1"], "refresh_threads", { accountId: "a1" }],
  ["setContactsExcluded", ["a1", ["c"], true], "set_contacts_excluded", { accountId: "a1", ids: ["c"], excluded: true }],
  ["setContactsTag", ["a1", ["c"], "vip", false], "set_contacts_tag", { accountId: "a1", ids: ["c"], tag: "vip", add: false }],
  ["importMemberTargets", ["/p.csv"], "import_member_targets", { path: "/p.csv" }],
  ["importPhoneTargets", ["/p.csv"], "import_phone_targets", { path: "/p.csv" }],
  ["listGroupMembers", ["a1", "g", "Nhóm"], "list_group_members", { accountId: "a1", groupId: "g", groupName: "Nhóm" }],
  ["exportConversation", ["a1", "t", "Tên", "/o", 2000, true], "export_conversation", { accountId: "a1", targetId: "t", targetName: "Tên", outDir: "/o", maxMessages: 2000, withImages: true }],
  ["cancelExport", [], "cancel_export", {}],
  ["exportGroupMembers", ["a1", "t", "Tên", "/o", false], "export_group_members", { accountId: "a1", targetId: "t", targetName: "Tên", outDir: "/o", withIds: false }],
  ["cancelMembersExport", ["a1"], "cancel_members_export", { accountId: "a1" }],
  ["addJobs", ["a1", [S], "chào", 10, 5, [], 1, 0], "add_jobs", { accountId: "a1", targets: [S], text: "chào", runAt: 10, gapSecs: 5, images: [], repeat: 1, repeatEverySecs: 0, roundStarts: null, splitImages: false, batchName: null, requestKey: null }],
  ["addJobs", ["a1", [S], "chào", 10, 5, ["/i.png"], 2, 60, [10, 70], true, "Đợt 1"], "add_jobs", { accountId: "a1", targets: [S], text: "chào", runAt: 10, gapSecs: 5, images: ["/i.png"], repeat: 2, repeatEverySecs: 60, roundStarts: [10, 70], splitImages: true, batchName: "Đợt 1", requestKey: null }],
  ["addJobs", ["a1", [S], "chào", 10, 5, [], 1, 0, null, false, null, "k1"], "add_jobs", { accountId: "a1", targets: [S], text: "chào", runAt: 10, gapSecs: 5, images: [], repeat: 1, repeatEverySecs: 0, roundStarts: null, splitImages: false, batchName: null, requestKey: "k1" }],
  ["listJobs", [], "list_jobs", { accountId: null, limit: 200, batchId: null }],
  ["listJobs", ["a1", 5, "b1"], "list_jobs", { accountId: "a1", limit: 5, batchId: "b1" }],
  ["deleteJob", ["j"], "delete_job", { id: "j" }],
  ["deleteJobs", [["j"]], "delete_jobs", { ids: ["j"] }],
  ["clearJobs", [], "clear_jobs", { status: null, accountId: null }],
  ["clearJobs", ["done", "a1"], "clear_jobs", { status: "done", accountId: "a1" }],
  ["cancelJob", ["j"], "cancel_job", { id: "j" }],
  ["runJobsNow", [["j"]], "run_jobs_now", { ids: ["j"] }],
  ["listBatches", [], "list_batches", { accountId: null, limit: 100 }],
  ["listBatches", ["a1", 3], "list_batches", { accountId: "a1", limit: 3 }],
  ["renameBatch", ["b", "x"], "rename_batch", { id: "b", name: "x" }],
  ["cancelBatch", ["b"], "cancel_batch", { id: "b" }],
  ["retryBatch", ["b"], "retry_batch", { id: "b", pressed: false }],
  ["retryBatch", ["b", true], "retry_batch", { id: "b", pressed: true }],
  ["deleteBatch", ["b"], "delete_batch", { id: "b" }],
  ["listTemplates", ["a1"], "list_templates", { accountId: "a1" }],
  ["saveTemplate", [{ accountId: "a1", name: "n", text: "t", images: [], splitImages: false }], "save_template", { accountId: "a1", id: null, name: "n", text: "t", images: [], splitImages: false }],
  ["saveTemplate", [{ accountId: "a1", id: "t1", name: "n", text: "t", images: ["/i"], splitImages: true }], "save_template", { accountId: "a1", id: "t1", name: "n", text: "t", images: ["/i"], splitImages: true }],
  ["deleteTemplate", ["t1"], "delete_template", { id: "t1" }],
  ["renderPreview", ["x {name}", "An"], "render_preview", { text: "x {name}", name: "An" }],
  ["schedulerInfo", ["a1"], "scheduler_info", { accountId: "a1" }],
  ["listAutoReplies", ["a1"], "list_auto_replies", { accountId: "a1" }],
  ["saveAutoReply", [{ accountId: "a1", keywords: "k", matchMode: "contains", scope: "all", reply: "r", cooldownSecs: 20, enabled: true }], "save_auto_reply", { accountId: "a1", id: null, keywords: "k", matchMode: "contains", scope: "all", reply: "r", cooldownSecs: 20, enabled: true }],
  ["deleteAutoReply", ["r1"], "delete_auto_reply", { id: "r1" }],
  ["autoReplyLog", ["a1"], "auto_reply_log", { accountId: "a1", limit: 50 }],
  ["autoReplyLog", ["a1", 7], "auto_reply_log", { accountId: "a1", limit: 7 }],
  ["listThreadAutoReply", ["a1"], "list_thread_autoreply", { accountId: "a1" }],
  ["clearThreadAutoReply", ["a1", "t"], "clear_thread_autoreply", { accountId: "a1", targetId: "t" }],
  ["friendImport", ["a1", "/m.csv", "g", "G"], "friend_import", { accountId: "a1", path: "/m.csv", groupId: "g", groupName: "G" }],
  ["friendImport", ["a1", "/m.csv", null, null], "friend_import", { accountId: "a1", path: "/m.csv", groupId: null, groupName: null }],
  ["friendImportPhones", ["a1", "/p.csv"], "friend_import_phones", { accountId: "a1", path: "/p.csv" }],
  ["friendList", ["a1"], "friend_list", { accountId: "a1" }],
  ["friendDelete", [["f"]], "friend_delete", { ids: ["f"] }],
  ["friendRequeue", [["f"]], "friend_requeue", { ids: ["f"] }],
  ["friendSettings", ["a1"], "friend_settings", { accountId: "a1" }],
  ["friendSaveSettings", ["a1", S], "friend_save_settings", { accountId: "a1", settings: S }],
  ["friendPreviewMessage", ["a1", "x"], "friend_preview_message", { accountId: "a1", template: "x" }],
  ["friendSendNow", ["f"], "friend_send_now", { id: "f" }],
  ["friendRecallNow", ["f"], "friend_recall_now", { id: "f" }],
  ["friendCheckAccepted", ["a1"], "friend_check_accepted", { accountId: "a1" }],
  ["friendRecallToolSent", ["a1"], "friend_recall_tool_sent", { accountId: "a1" }],
  ["friendRecallAllZalo", ["a1"], "friend_recall_all_zalo", { accountId: "a1" }],
  ["friendBulkCancel", ["a1"], "friend_bulk_cancel", { accountId: "a1" }],
  ["fbListGroups", ["a1"], "fb_list_groups", { accountId: "a1" }],
  ["fbSyncGroups", ["a1"], "fb_sync_groups", { accountId: "a1" }],
  ["fbSearchGroups", ["a1", "bán"], "fb_search_groups", { accountId: "a1", keyword: "bán", limit: 100 }],
  ["fbSearchGroups", ["a1", "bán", 9], "fb_search_groups", { accountId: "a1", keyword: "bán", limit: 9 }],
  ["fbEnrichGroups", ["a1"], "fb_enrich_groups", { accountId: "a1", ids: [] }],
  ["fbEnrichGroups", ["a1", ["g"]], "fb_enrich_groups", { accountId: "a1", ids: ["g"] }],
  ["fbAddGroups", ["a1", [S]], "fb_add_groups", { accountId: "a1", groups: [S] }],
  ["fbDeleteGroup", ["a1", "g"], "fb_delete_group", { accountId: "a1", id: "g" }],
  ["fbLeaveGroup", ["a1", "g"], "fb_leave_group", { accountId: "a1", groupId: "g", dryRun: false }],
  ["fbLeaveGroup", ["a1", "g", true], "fb_leave_group", { accountId: "a1", groupId: "g", dryRun: true }],
  ["fbExportGroups", ["a1", "/o"], "fb_export_groups", { accountId: "a1", outDir: "/o" }],
  ["fbImportGroups", ["a1", "/g.csv"], "fb_import_groups", { accountId: "a1", path: "/g.csv" }],
  ["fbListProfiles", ["a1"], "fb_list_profiles", { accountId: "a1" }],
  ["fbSwitchProfile", ["a1", "Trang"], "fb_switch_profile", { accountId: "a1", name: "Trang" }],
  ["fbCreatePost", ["a1", "g", "t", []], "fb_create_post", { accountId: "a1", groupId: "g", text: "t", images: [], dryRun: false }],
  ["fbCreatePost", ["a1", "g", "t", ["/i"], true], "fb_create_post", { accountId: "a1", groupId: "g", text: "t", images: ["/i"], dryRun: true }],
  ["fbSchedulePosts", ["a1", ["g"], "t", [], 100, 10, 3], "fb_schedule_posts", { accountId: "a1", groupIds: ["g"], text: "t", images: [], startAt: 100, gapMin: 10, jitterMin: 3 }],
  ["fbListPosts", ["a1"], "fb_list_posts", { accountId: "a1", limit: 100 }],
  ["fbListPosts", ["a1", 4], "fb_list_posts", { accountId: "a1", limit: 4 }],
  ["fbPostNow", ["p"], "fb_post_now", { id: "p" }],
  ["fbCancelPost", ["p"], "fb_cancel_post", { id: "p" }],
  ["fbDeletePost", ["p"], "fb_delete_post", { id: "p" }],
  ["fbSchedulerInfo", ["a1"], "fb_scheduler_info", { accountId: "a1" }],
  ["openFile", ["/o/a.html"], "open_path", { path: "/o/a.html" }],
  ["revealInDir", ["/o/a.html"], "reveal_path", { path: "/o/a.html" }],
  ["openUrl", ["https://www.facebook.com/groups/1"], "open_url", { url: "https://www.facebook.com/groups/1" }],
  ["copyText", ["dòng 1\ndòng 2"], "copy_text", { text: "dòng 1\ndòng 2" }],
  ["appVersion", [], "app_version", {}],
  ["uiShown", [], "ui_shown", {}],
];

describe("Api command methods", () => {
  it.each(TABLE.map((r) => [`${r[0]}(${r[1].length})`, ...r] as const))(
    "%s sends its command and arguments",
    async (_n, method, params, cmd, args) => {
      const core = new FakeCore({ [cmd]: () => "đáp" }).install();
      const fn = Api[method] as (...a: unknown[]) => Promise<unknown>;
      await fn(...params);
      expect(core.calls).toEqual([{ cmd, args }]);
    },
  );

  it("covers every command method of the object", () => {
    const named = new Set(TABLE.map((r) => r[0]));
    const commands = Object.keys(Api).filter((k) => !k.startsWith("on") && !k.startsWith("pick"));
    expect(commands.filter((k) => !named.has(k as keyof typeof Api))).toEqual([]);
  });

  it("resolves with the result and rejects with the core's text unchanged", async () => {
    new FakeCore({
      list_accounts: () => [{ id: "a" }],
      rename_account: () => {
        throw "Tên không được trống";
      },
    }).install();
    await expect(Api.listAccounts()).resolves.toEqual([{ id: "a" }]);
    await expect(Api.renameAccount("a", " ")).rejects.toBe("Tên không được trống");
  });
});

describe("pickers", () => {
  const spec = (title: string | null, folder: boolean, multiple: boolean, filters: unknown[]) => ({
    title,
    folder,
    multiple,
    filters,
  });
  const PICKERS: Array<[keyof typeof Api, unknown]> = [
    ["pickDirectory", spec(null, true, false, [])],
    ["pickFolder", spec("Chọn thư mục lưu hội thoại", true, false, [])],
    ["pickCsv", spec(null, false, false, [{ name: "CSV / văn bản", extensions: ["csv", "txt"] }])],
    ["pickMemberFile", spec("Chọn file members_*.csv đã xuất", false, false, [{ name: "Danh sách thành viên", extensions: ["csv"] }])],
    ["pickPhoneFile", spec("Chọn file CSV có cột số điện thoại", false, false, [{ name: "CSV", extensions: ["csv", "txt"] }])],
    ["pickImages", spec(null, false, true, [{ name: "Ảnh", extensions: ["png", "jpg", "jpeg", "gif", "webp"] }])],
  ];

  it.each(PICKERS)("%s opens its dialog", async (method, want) => {
    const core = new FakeCore({ pick_files: () => ["/x/a.csv"], check_images: () => null }).install();
    const out = await (Api[method] as () => Promise<unknown>)();
    expect(core.calls[0]).toEqual({ cmd: "pick_files", args: want });
    expect(out).toEqual(method === "pickImages" ? ["/x/a.csv"] : "/x/a.csv");
  });

  it("has the core look at picked images and fails the pick on a fake one", async () => {
    const refusal = "Tệp không dùng được làm ảnh: /x/fake.jpg (không phải ảnh JPEG, PNG, GIF hay WebP)";
    const core = new FakeCore({
      pick_files: () => ["/x/a.png", "/x/fake.jpg"],
      check_images: (a) => {
        if ((a.paths as string[]).includes("/x/fake.jpg")) throw refusal;
        return null;
      },
    }).install();
    await expect(Api.pickImages()).rejects.toBe(refusal);
    expect(core.callsOf("check_images")).toEqual([{ paths: ["/x/a.png", "/x/fake.jpg"] }]);
  });

  it("gives null, or an empty list for images, when cancelled", async () => {
    new FakeCore({ pick_files: () => null }).install();
    await expect(Api.pickFolder()).resolves.toBeNull();
    await expect(Api.pickCsv()).resolves.toBeNull();
    await expect(Api.pickImages()).resolves.toEqual([]);
  });
});

describe("events", () => {
  it("pass the payload, or nothing for the reload events", async () => {
    const core = new FakeCore().install();
    const got: unknown[] = [];
    await Api.onWindowBusy((p) => got.push(p));
    await Api.onJobsChanged((...a: unknown[]) => got.push(a.length));
    core.emit("window-busy", { accountId: "a", busy: true, note: "" });
    core.emit("jobs-changed", null);
    expect(got).toEqual([{ accountId: "a", busy: true, note: "" }, 0]);
  });

  it("onMembersProgress hears only its account's members-progress", async () => {
    const core = new FakeCore().install();
    const got: unknown[] = [];
    const stop = await Api.onMembersProgress("a1", (p) => got.push(p));
    core.emit("bridge-event", { accountId: "a2", kind: "members-progress", payload: { phase: "x", done: 9, total: 9 } });
    core.emit("bridge-event", { accountId: "a1", kind: "ready", payload: {} });
    core.emit("bridge-event", { accountId: "a1", kind: "members-progress", payload: { phase: "load", done: 1, total: 5 } });
    stop();
    core.emit("bridge-event", { accountId: "a1", kind: "members-progress", payload: { phase: "load", done: 2, total: 5 } });
    expect(got).toEqual([{ phase: "load", done: 1, total: 5 }]);
  });
});

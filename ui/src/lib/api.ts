// The command and event layer: one method per core command, positional
// parameters in a fixed order, sent as one camelCase argument object. Every
// screen talks to the core through this object only.
import { invoke, listen, type Unlisten } from "../transport";

export type Json = unknown;
export type Handler<T> = (payload: T) => void;

export interface Account {
  id: string;
  name: string;
  kind: string;
  zaloName: string | null;
  status: string;
  createdAt: number;
  lastSeen: number | null;
  avatar: string | null;
  fbProfileId?: string | null;
  fbProfileName?: string | null;
  fbProfileKind?: string | null;
}

// zalo_status: the page's status object plus windowOpen.
export interface LiveStatus {
  windowOpen?: boolean;
  loggedIn?: boolean;
  host?: string;
  checkpoint?: boolean;
  loginPage?: boolean;
  [key: string]: unknown;
}

export interface AppSettings {
  notifications: boolean;
  preventSleep: boolean;
  closeToTray: boolean;
  autostart: boolean;
}

export interface UpdateInfo {
  version: string;
  current: string;
  notes?: string | null;
  date?: string | null;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface WindowBusy {
  accountId: string;
  busy: boolean;
  note: string;
}

export interface EnrichProgress {
  accountId: string;
  done: number;
  total: number;
  name: string;
}

export interface BridgeEventPayload {
  accountId: string;
  kind: string;
  payload: unknown;
  t?: number;
}

export interface MembersProgress {
  phase: string;
  done: number;
  total: number;
}

// A native file dialog as the shell's pick_files command takes it.
interface PickSpec {
  title: string | null;
  folder: boolean;
  multiple: boolean;
  filters: Array<{ name: string; extensions: string[] }>;
}

const call = <T = Json>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);
const on = <T>(event: string) => (handler: Handler<T>) => listen<T>(event, handler);
// Events without payload: the handler gets no argument.
const onBare = (event: string) => (handler: (payload: void) => void) => listen(event, () => handler());

async function pick(spec: PickSpec): Promise<string[] | null> {
  const out = await call<string[] | null>("pick_files", spec as unknown as Record<string, unknown>);
  return Array.isArray(out) ? out : null;
}

async function pickOne(spec: Omit<PickSpec, "multiple">): Promise<string | null> {
  const out = await pick({ ...spec, multiple: false });
  return out && out.length > 0 ? out[0] : null;
}

const orNull = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

export const Api = {
  // ---- accounts, settings and update ----
  listAccounts: () => call<Account[]>("list_accounts"),
  addAccount: (name?: string | null, kind: string = "zalo") =>
    call<Account>("add_account", { name: orNull(name), kind }),
  renameAccount: (id: string, name: string) => call("rename_account", { id, name }),
  removeAccount: (id: string) => call("remove_account", { id }),
  accountOverview: (accountId: string) => call("account_overview", { accountId }),
  setZaloViewport: (accountId: string, rect: Rect | null) =>
    call("set_zalo_viewport", {
      accountId,
      x: rect ? rect.x : 0,
      y: rect ? rect.y : 0,
      w: rect ? rect.w : 0,
      h: rect ? rect.h : 0,
      visible: rect !== null,
    }),
  zaloStatus: (accountId: string) => call<LiveStatus>("zalo_status", { accountId }),
  zaloCall: (accountId: string, method: string, params?: Json, timeoutMs?: number | null) =>
    call("zalo_call", { accountId, method, params: orNull(params), timeoutMs: orNull(timeoutMs) }),
  reloadAccountWindow: (accountId: string) => call("reload_account_window", { accountId }),
  facebookUserAgents: () => call("facebook_user_agents"),
  facebookSites: () => call("facebook_sites"),
  accountSettings: (accountId: string) => call("account_settings", { accountId }),
  saveAccountSettings: (accountId: string, settings: Json) => call("save_account_settings", { accountId, settings }),
  appSettings: () => call<AppSettings>("app_settings"),
  saveAppSettings: (settings: AppSettings) => call<AppSettings>("save_app_settings", { settings }),
  checkUpdate: () => call<UpdateInfo | null>("check_update"),
  installUpdate: () => call("install_update"),

  // ---- contacts, recipients and export ----
  syncContacts: (accountId: string) => call<Array<{ kind: string }>>("sync_contacts", { accountId }),
  listContacts: (accountId: string, kind?: string | null) => call("list_contacts", { accountId, kind: orNull(kind) }),
  refreshThreads: (accountId: string) => call("refresh_threads", { accountId }),
  setContactsExcluded: (accountId: string, ids: string[], excluded: boolean) =>
    call("set_contacts_excluded", { accountId, ids, excluded }),
  setContactsTag: (accountId: string, ids: string[], tag: string, add: boolean) =>
    call("set_contacts_tag", { accountId, ids, tag, add }),
  importMemberTargets: (path: string) => call("import_member_targets", { path }),
  importPhoneTargets: (path: string) => call("import_phone_targets", { path }),
  listGroupMembers: (accountId: string, groupId: string, groupName: string) =>
    call("list_group_members", { accountId, groupId, groupName }),
  exportConversation: (
    accountId: string,
    targetId: string,
    targetName: string,
    outDir: string,
    maxMessages: number,
    withImages: boolean,
  ) =>
    call<{ dir: string; messages: number; [k: string]: unknown }>("export_conversation", {
      accountId,
      targetId,
      targetName,
      outDir,
      maxMessages,
      withImages,
    }),
  cancelExport: () => call("cancel_export"),
  exportGroupMembers: (accountId: string, targetId: string, targetName: string, outDir: string, withIds: boolean) =>
    call("export_group_members", { accountId, targetId, targetName, outDir, withIds }),
  cancelMembersExport: (accountId: string) => call("cancel_members_export", { accountId }),

  // ---- sending, templates and auto-reply ----
  addJobs: (
    accountId: string,
    targets: Json,
    text: string,
    runAt: number | null,
    gapSecs: number,
    images: string[],
    repeat: number,
    repeatEverySecs: number,
    roundStarts?: number[] | null,
    splitImages: boolean = false,
    batchName?: string | null,
    requestKey?: string | null,
  ) =>
    call("add_jobs", {
      accountId,
      targets,
      text,
      runAt,
      gapSecs,
      images,
      repeat,
      repeatEverySecs,
      roundStarts: orNull(roundStarts),
      splitImages,
      batchName: orNull(batchName),
      requestKey: orNull(requestKey),
    }),
  listJobs: (accountId?: string | null, limit: number = 200, batchId?: string | null) =>
    call("list_jobs", { accountId: orNull(accountId), limit, batchId: orNull(batchId) }),
  deleteJob: (id: string) => call("delete_job", { id }),
  deleteJobs: (ids: string[]) => call("delete_jobs", { ids }),
  clearJobs: (status?: string | null, accountId?: string | null) =>
    call("clear_jobs", { status: orNull(status), accountId: orNull(accountId) }),
  cancelJob: (id: string) => call("cancel_job", { id }),
  runJobsNow: (ids: string[]) => call("run_jobs_now", { ids }),
  listBatches: (accountId?: string | null, limit: number = 100) =>
    call("list_batches", { accountId: orNull(accountId), limit }),
  renameBatch: (id: string, name: string) => call("rename_batch", { id, name }),
  cancelBatch: (id: string) => call("cancel_batch", { id }),
  // pressed: only the failed jobs whose send was pressed (they may be out).
  retryBatch: (id: string, pressed: boolean = false) => call("retry_batch", { id, pressed }),
  deleteBatch: (id: string) => call("delete_batch", { id }),
  listTemplates: (accountId: string) => call("list_templates", { accountId }),
  saveTemplate: (t: {
    accountId: string;
    id?: string | null;
    name: string;
    text: string;
    images: string[];
    splitImages: boolean;
  }) =>
    call("save_template", {
      accountId: t.accountId,
      id: orNull(t.id),
      name: t.name,
      text: t.text,
      images: t.images,
      splitImages: t.splitImages,
    }),
  deleteTemplate: (id: string) => call("delete_template", { id }),
  renderPreview: (text: string, name: string) => call("render_preview", { text, name }),
  schedulerInfo: (accountId: string) => call("scheduler_info", { accountId }),
  listAutoReplies: (accountId: string) => call("list_auto_replies", { accountId }),
  saveAutoReply: (r: {
    accountId: string;
    id?: string | null;
    keywords: string;
    matchMode: string;
    scope: string;
    reply: string;
    cooldownSecs: number;
    enabled: boolean;
  }) =>
    call("save_auto_reply", {
      accountId: r.accountId,
      id: orNull(r.id),
      keywords: r.keywords,
      matchMode: r.matchMode,
      scope: r.scope,
      reply: r.reply,
      cooldownSecs: r.cooldownSecs,
      enabled: r.enabled,
    }),
  deleteAutoReply: (id: string) => call("delete_auto_reply", { id }),
  autoReplyLog: (accountId: string, limit: number = 50) => call("auto_reply_log", { accountId, limit }),
  listThreadAutoReply: (accountId: string) => call("list_thread_autoreply", { accountId }),
  clearThreadAutoReply: (accountId: string, targetId: string) =>
    call("clear_thread_autoreply", { accountId, targetId }),

  // ---- friend requests ----
  // groupId and groupName null: the group the file names.
  friendImport: (accountId: string, path: string, groupId: string | null, groupName: string | null) =>
    call("friend_import", { accountId, path, groupId, groupName }),
  friendImportPhones: (accountId: string, path: string) => call("friend_import_phones", { accountId, path }),
  friendList: (accountId: string) => call("friend_list", { accountId }),
  friendDelete: (ids: string[]) => call("friend_delete", { ids }),
  friendRequeue: (ids: string[]) => call("friend_requeue", { ids }),
  friendSettings: (accountId: string) => call("friend_settings", { accountId }),
  friendSaveSettings: (accountId: string, settings: Json) => call("friend_save_settings", { accountId, settings }),
  friendPreviewMessage: (accountId: string, template: string) =>
    call("friend_preview_message", { accountId, template }),
  friendSendNow: (id: string) => call("friend_send_now", { id }),
  friendRecallNow: (id: string) => call("friend_recall_now", { id }),
  friendCheckAccepted: (accountId: string) => call("friend_check_accepted", { accountId }),
  friendRecallToolSent: (accountId: string) => call("friend_recall_tool_sent", { accountId }),
  friendRecallAllZalo: (accountId: string) => call("friend_recall_all_zalo", { accountId }),
  friendBulkCancel: (accountId: string) => call("friend_bulk_cancel", { accountId }),

  // ---- Facebook ----
  fbListGroups: (accountId: string) => call("fb_list_groups", { accountId }),
  fbSyncGroups: (accountId: string) => call("fb_sync_groups", { accountId }),
  fbSearchGroups: (accountId: string, keyword: string, limit: number = 100) =>
    call("fb_search_groups", { accountId, keyword, limit }),
  fbEnrichGroups: (accountId: string, ids: string[] = []) => call("fb_enrich_groups", { accountId, ids }),
  fbAddGroups: (accountId: string, groups: Json) => call("fb_add_groups", { accountId, groups }),
  fbDeleteGroup: (accountId: string, id: string) => call("fb_delete_group", { accountId, id }),
  fbLeaveGroup: (accountId: string, groupId: string, dryRun: boolean = false) =>
    call("fb_leave_group", { accountId, groupId, dryRun }),
  fbExportGroups: (accountId: string, outDir: string) => call("fb_export_groups", { accountId, outDir }),
  fbImportGroups: (accountId: string, path: string) => call("fb_import_groups", { accountId, path }),
  fbListProfiles: (accountId: string) => call("fb_list_profiles", { accountId }),
  fbSwitchProfile: (accountId: string, name: string) => call("fb_switch_profile", { accountId, name }),
  fbCreatePost: (accountId: string, groupId: string, text: string, images: string[], dryRun: boolean = false) =>
    call("fb_create_post", { accountId, groupId, text, images, dryRun }),
  fbSchedulePosts: (
    accountId: string,
    groupIds: string[],
    text: string,
    images: string[],
    startAt: number,
    gapMin: number,
    jitterMin: number,
  ) => call("fb_schedule_posts", { accountId, groupIds, text, images, startAt, gapMin, jitterMin }),
  fbListPosts: (accountId: string, limit: number = 100) => call("fb_list_posts", { accountId, limit }),
  fbPostNow: (id: string) => call("fb_post_now", { id }),
  fbCancelPost: (id: string) => call("fb_cancel_post", { id }),
  fbDeletePost: (id: string) => call("fb_delete_post", { id }),
  fbSchedulerInfo: (accountId: string) => call("fb_scheduler_info", { accountId }),

  // ---- events ----
  onAccountsChanged: onBare("accounts-changed"),
  onJobsChanged: onBare("jobs-changed"),
  onFriendsChanged: onBare("friends-changed"),
  onAutoReply: onBare("auto-reply"),
  onThreadAutoReply: onBare("thread-autoreply"),
  onWindowBusy: on<WindowBusy>("window-busy"),
  onContactsChanged: on<{ accountId: string; friends: number; groups: number; auto: boolean }>("contacts-changed"),
  onZaloExport: on<{ accountId: string; targetId: string; name: string }>("zalo-export"),
  onExportProgress: on<{ phase: string; done: number; total: number; note?: string | null }>("export-progress"),
  onFriendsBulk: on<Record<string, unknown>>("friends-bulk"),
  onFbEnrichProgress: on<EnrichProgress>("fb-enrich-progress"),
  onFbPostsChanged: on<{ accountId?: string }>("fb-posts-changed"),
  onFbGroupsChanged: on<{ accountId: string }>("fb-groups-changed"),
  onFacebookCheckpoint: on<{ accountId: string }>("facebook-checkpoint"),
  onUpdateAvailable: on<UpdateInfo>("update-available"),
  onUpdateProgress: on<{ downloaded: number; total: number | null }>("update-progress"),
  onBridgeEvent: on<BridgeEventPayload>("bridge-event"),
  // The account page's own count while it scrolls a conversation's history in.
  onPageExportProgress: (accountId: string, handler: Handler<{ phase: string; count: number }>): Promise<Unlisten> =>
    listen<BridgeEventPayload>("bridge-event", (e) => {
      const p = e?.payload as { phase?: unknown; count?: unknown } | null | undefined;
      if (e && e.kind === "export-progress" && e.accountId === accountId && p && typeof p.count === "number")
        handler({ phase: String(p.phase ?? ""), count: p.count });
    }),
  // Only the given account's "members-progress" page events, inner payload only.
  onMembersProgress: (accountId: string, handler: Handler<MembersProgress>): Promise<Unlisten> =>
    listen<BridgeEventPayload>("bridge-event", (e) => {
      if (e && e.kind === "members-progress" && e.accountId === accountId) handler(e.payload as MembersProgress);
    }),

  // ---- native dialogs and the opener ----
  pickDirectory: () => pickOne({ title: null, folder: true, filters: [] }),
  pickFolder: () => pickOne({ title: "Chọn thư mục lưu hội thoại", folder: true, filters: [] }),
  pickCsv: () => pickOne({ title: null, folder: false, filters: [{ name: "CSV / văn bản", extensions: ["csv", "txt"] }] }),
  pickMemberFile: () =>
    pickOne({
      title: "Chọn file members_*.csv đã xuất",
      folder: false,
      filters: [{ name: "Danh sách thành viên", extensions: ["csv"] }],
    }),
  pickPhoneFile: () =>
    pickOne({
      title: "Chọn file CSV có cột số điện thoại",
      folder: false,
      filters: [{ name: "CSV", extensions: ["csv", "txt"] }],
    }),
  // The core reads each picked file's first bytes: a file that is no picture
  // (or whose name says another kind) fails the pick with its path.
  pickImages: async (): Promise<string[]> => {
    const paths =
      (await pick({
        title: null,
        folder: false,
        multiple: true,
        filters: [{ name: "Ảnh", extensions: ["png", "jpg", "jpeg", "gif", "webp"] }],
      })) ?? [];
    if (paths.length > 0) await call("check_images", { paths });
    return paths;
  },
  openFile: async (path: string): Promise<void> => {
    await call("open_path", { path });
  },
  revealInDir: async (path: string): Promise<void> => {
    await call("reveal_path", { path });
  },
  openUrl: async (url: string): Promise<void> => {
    await call("open_url", { url });
  },
  copyText: async (text: string): Promise<void> => {
    await call("copy_text", { text });
  },
  appVersion: () => call<string>("app_version"),
  // The first frame with the account list is up (the core logs the moment).
  uiShown: async (): Promise<void> => {
    await call("ui_shown");
  },
};

export type ApiType = typeof Api;

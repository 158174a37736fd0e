// What the auto-reply screen derives from the core's rules and log: keyword
// pieces, the cooldown in the form's minutes, today's counts and the record a
// saved form becomes.
import { todayStart } from "../../lib/format";
import type { NumberBounds } from "../../lib/NumberField";

export interface Rule {
  id: string;
  accountId: string;
  keywords: string;
  matchMode: string;
  scope: string;
  reply: string;
  cooldownSecs: number;
  enabled: boolean;
  createdAt?: number;
  updatedAt?: number;
}

export interface LogEntry {
  id: number;
  accountId: string;
  targetId: string;
  targetName: string;
  ruleId: string;
  incoming: string;
  reply: string;
  error: string | null;
  at: number;
}

export interface Override {
  targetId: string;
  targetName: string;
  mode: string;
  label: string;
  updatedAt: number;
}

export const LOG_LIMIT = 200;

export const MATCH_MODES: Array<[string, string]> = [
  ["contains", "Chứa từ khoá"],
  ["starts", "Bắt đầu bằng"],
  ["exact", "Đúng nguyên câu"],
];
export const SCOPES: Array<[string, string]> = [
  ["all", "Bạn bè và nhóm"],
  ["friend", "Chỉ bạn bè"],
  ["group", "Chỉ nhóm"],
];
export const matchModeLabels: Record<string, string> = Object.fromEntries(MATCH_MODES);
export const scopeLabels: Record<string, string> = Object.fromEntries(SCOPES);

// Split the way the core matches them: line breaks, commas and semicolons.
export function keywordPieces(keywords: string): string[] {
  return keywords
    .split(/[\r\n,;]/)
    .map((k) => k.trim())
    .filter((k) => k !== "");
}

export function deleteQuestion(rule: Rule): string {
  return `Xoá luật "${keywordPieces(rule.keywords)[0] ?? ""}"?`;
}

export const hasError = (e: LogEntry): boolean => e.error !== null && e.error !== undefined && e.error !== "";

export function todayCounts(log: LogEntry[], nowMs: number = Date.now()): { replied: number; failed: number } {
  const today = todayStart(nowMs);
  let replied = 0;
  let failed = 0;
  for (const e of log) {
    if (e.at < today) continue;
    if (hasError(e)) failed++;
    else replied++;
  }
  return { replied, failed };
}

// The rest part of a rule's line. A cooldown under a minute says its seconds,
// since in minutes it would read as none.
export function ruleDetails(rule: Rule): string {
  let s = `· ${matchModeLabels[rule.matchMode] ?? rule.matchMode} · ${scopeLabels[rule.scope] ?? rule.scope}`;
  if (rule.cooldownSecs > 0)
    s +=
      rule.cooldownSecs < 60
        ? ` · nghỉ ${rule.cooldownSecs} giây/người`
        : ` · nghỉ ${Math.round(rule.cooldownSecs / 60)} phút/người`;
  if (!rule.enabled) s += " · đang tắt";
  return s;
}

export interface RuleForm {
  keywords: string;
  matchMode: string;
  scope: string;
  reply: string;
  // minutes, as typed
  cooldown: string;
  // the edited rule's stored cooldown and the field's text it was shown as:
  // an untouched field keeps the stored seconds instead of its rounding
  storedSecs: number | null;
  shownCooldown: string;
}

export function newForm(): RuleForm {
  return {
    keywords: "",
    matchMode: "contains",
    scope: "all",
    reply: "",
    cooldown: "30",
    storedSecs: null,
    shownCooldown: "30",
  };
}

export function formFromRule(rule: Rule): RuleForm {
  const shown = String(Math.round(rule.cooldownSecs / 60));
  return {
    keywords: rule.keywords,
    matchMode: rule.matchMode,
    scope: rule.scope,
    reply: rule.reply,
    cooldown: shown,
    storedSecs: rule.cooldownSecs,
    shownCooldown: shown,
  };
}

// The cooldown field, in minutes: never below 0; a fraction is kept (sent as seconds).
export const COOLDOWN_BOUNDS = { min: 0, whole: false } satisfies NumberBounds;

export function cooldownSecs(form: RuleForm): number {
  if (form.storedSecs !== null && form.cooldown === form.shownCooldown) return form.storedSecs;
  const minutes = Number(form.cooldown);
  return Number.isFinite(minutes) ? Math.max(0, Math.round(minutes * 60)) : 0;
}

// True when the field shows a rounding of what is stored.
export function cooldownRounded(form: RuleForm): boolean {
  return form.storedSecs !== null && form.cooldown === form.shownCooldown && form.storedSecs % 60 !== 0;
}

// The first "[…]" of a reply, brackets included: a gap left for the shop's own
// details ("[điền STK]"). The same rule as the core's: not blank, one line, at
// most 120 bytes inside.
export function replyPlaceholder(reply: string): string | null {
  const bytes = (t: string) => new TextEncoder().encode(t).length;
  for (let open = reply.indexOf("["); open !== -1; open = reply.indexOf("[", open + 1)) {
    const rest = reply.slice(open + 1);
    const m = /[[\]\n]/.exec(rest);
    if (!m) break;
    if (m[0] !== "]") continue;
    const inside = rest.slice(0, m.index);
    if (bytes(inside) > 120 || inside.trim() === "") continue;
    return `[${inside}]`;
  }
  return null;
}

export const placeholderNote = (gap: string) => `Còn chỗ chưa điền ${gap}: sửa câu trả lời rồi mới bật được`;

export interface SaveRecord {
  accountId: string;
  id: string | null;
  keywords: string;
  matchMode: string;
  scope: string;
  reply: string;
  cooldownSecs: number;
  enabled: boolean;
}

// The form as save_auto_reply takes it, or the text that says what is missing.
// A reply with a gap to fill is saved off; `heldOff` says the rule would
// otherwise have been on.
export function ruleToSave(
  accountId: string,
  editing: string,
  form: RuleForm,
  rules: Rule[],
): { record: SaveRecord; heldOff: string | null } | { error: string } {
  if (form.keywords.trim() === "") return { error: "Nhập ít nhất một từ khoá" };
  if (form.reply.trim() === "") return { error: "Nhập nội dung trả lời" };
  const isNew = editing === "new";
  const wanted = isNew ? true : (rules.find((r) => r.id === editing)?.enabled ?? true);
  const gap = replyPlaceholder(form.reply);
  return {
    heldOff: wanted && gap !== null ? gap : null,
    record: {
      accountId,
      id: isNew ? null : editing,
      keywords: form.keywords,
      matchMode: form.matchMode,
      scope: form.scope,
      reply: form.reply,
      cooldownSecs: cooldownSecs(form),
      enabled: wanted && gap === null,
    },
  };
}

export function toggledRule(accountId: string, rule: Rule): SaveRecord {
  return {
    accountId,
    id: rule.id,
    keywords: rule.keywords,
    matchMode: rule.matchMode,
    scope: rule.scope,
    reply: rule.reply,
    cooldownSecs: rule.cooldownSecs,
    enabled: !rule.enabled,
  };
}

// The on/off switch and the template variable chips that several screens share.
import type { ReactNode } from "react";

export function Toggle({
  checked,
  onChange,
  label,
  title,
}: {
  checked: boolean;
  onChange: (on: boolean) => void;
  label?: ReactNode;
  title?: string;
}) {
  return (
    <label className={checked ? "toggle on" : "toggle"} title={title}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="toggle-track" aria-hidden="true">
        <span className="toggle-knob" />
      </span>
      {label !== undefined && <span className="toggle-label">{label}</span>}
    </label>
  );
}

// Appends a token, with one blank before it unless the text is empty or
// already ends with a blank.
export function insertToken(text: string, token: string): string {
  if (text === "" || /\s$/.test(text)) return text + token;
  return `${text} ${token}`;
}

const CHIPS: Array<{ label: string; token: string; title: string }> = [
  { label: "{name}", token: "{name}", title: "tên người nhận / nhóm" },
  { label: "{date}", token: "{date}", title: "ngày hôm nay (dd/mm/yyyy)" },
  { label: "{time}", token: "{time}", title: "giờ hiện tại (HH:MM)" },
  { label: "{weekday}", token: "{weekday}", title: "thứ trong tuần" },
];

export function VariableChips({
  onInsert,
  spintaxTitle = "Mỗi tin chọn ngẫu nhiên một cách viết",
  children,
}: {
  onInsert: (token: string) => void;
  spintaxTitle?: string;
  children?: ReactNode;
}) {
  return (
    <div className="chips">
      {CHIPS.map((c) => (
        <button key={c.token} type="button" className="chip" title={c.title} onClick={() => onInsert(c.token)}>
          {c.label}
        </button>
      ))}
      <button type="button" className="chip" title={spintaxTitle} onClick={() => onInsert("{Chào|Hi|Xin chào}")}>
        {"{a|b|c}"}
      </button>
      {children}
    </div>
  );
}

// The on/off switch and the template variable chips that several screens share.
import { useEffect, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";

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

// Puts a token in place of text[start, end) (the selection, or the caret when
// both are equal), with one blank before it unless it lands at the start or
// after a blank; gives the new text and the caret just after the token.
export function insertAt(text: string, token: string, start: number, end: number): { text: string; caret: number } {
  const before = text.slice(0, start);
  const lead = before === "" || /\s$/.test(before) ? "" : " ";
  return { text: before + lead + token + text.slice(end), caret: before.length + lead.length + token.length };
}

// Appends a token, with one blank before it unless the text is empty or
// already ends with a blank.
export function insertToken(text: string, token: string): string {
  return insertAt(text, token, text.length, text.length).text;
}

const CHIPS: Array<{ label: string; token: string; title: string }> = [
  { label: "{name}", token: "{name}", title: "tên người nhận / nhóm" },
  { label: "{date}", token: "{date}", title: "ngày hôm nay (dd/mm/yyyy)" },
  { label: "{time}", token: "{time}", title: "giờ hiện tại (HH:MM)" },
  { label: "{weekday}", token: "{weekday}", title: "thứ trong tuần" },
];

type TextField = HTMLTextAreaElement | HTMLInputElement;

// The chips of one text field: a chip puts its token at the field's caret
// (replacing a selection; at the end while the field has never had the
// focus), then gives the focus back to the field with the caret after the
// token, so the next key types into the text and not onto the chip.
export function VariableChips({
  field,
  value,
  onInsert,
  spintaxTitle = "Mỗi tin chọn ngẫu nhiên một cách viết",
  children,
}: {
  field: RefObject<TextField | null>;
  value: string;
  onInsert: (text: string) => void;
  spintaxTitle?: string;
  children?: ReactNode;
}) {
  const caret = useRef<number | null>(null);
  const focused = useRef(false);
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    const mark = () => {
      focused.current = true;
    };
    el.addEventListener("focus", mark);
    if (document.activeElement === el) mark();
    return () => el.removeEventListener("focus", mark);
  }, [field]);
  useLayoutEffect(() => {
    const el = field.current;
    const at = caret.current;
    if (at === null || !el) return;
    caret.current = null;
    el.focus();
    el.setSelectionRange(at, at);
  }, [value, field]);

  const insert = (token: string) => {
    const el = field.current;
    const start = el && focused.current ? (el.selectionStart ?? value.length) : value.length;
    const end = el && focused.current ? (el.selectionEnd ?? start) : value.length;
    const out = insertAt(value, token, start, end);
    caret.current = out.caret;
    onInsert(out.text);
  };
  const chip = (key: string, label: string, title: string, token: string) => (
    <button
      key={key}
      type="button"
      className="chip"
      title={title}
      // a pressed chip leaves the focus (and the caret) in the field
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => insert(token)}
    >
      {label}
    </button>
  );
  return (
    <div className="chips">
      {CHIPS.map((c) => chip(c.token, c.label, c.title, c.token))}
      {chip("spintax", "{a|b|c}", spintaxTitle, "{Chào|Hi|Xin chào}")}
      {children}
    </div>
  );
}

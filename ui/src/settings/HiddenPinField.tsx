// The hidden-chat PIN: a masked field whose value is set on the element only,
// never rendered as markup or text, so it cannot be read off the page; never
// logged or shown in a toast. Failures are silent.
import { useEffect, useRef, useState } from "react";
import { Api } from "../lib/api";

export const PIN_SAVED_MS = 1500;
// Zalo's hidden-chat PIN: a few digits. The core refuses any other form too.
export const PIN_HINT = "Chỉ gồm chữ số: 4 đến 6 số, như mã mở chat ẩn trên Zalo.";
export const PIN_FORM_TEXT = "Mã ẩn chỉ gồm chữ số (4 đến 6 số). Chưa lưu.";
const pinFormOk = (pin: string) => pin === "" || /^[0-9]{4,6}$/.test(pin);

export function HiddenPinField({ accountId }: { accountId: string }) {
  const input = useRef<HTMLInputElement>(null);
  const [saved, setSaved] = useState(false);
  const [badForm, setBadForm] = useState(false);
  const timer = useRef<number | null>(null);

  useEffect(() => {
    let alive = true;
    Api.accountSettings(accountId).then(
      (s) => {
        const pin = (s as { hiddenPin?: unknown } | null)?.hiddenPin;
        if (alive && input.current && typeof pin === "string") input.current.value = pin;
      },
      () => {},
    );
    return () => {
      alive = false;
      if (timer.current !== null) window.clearTimeout(timer.current);
    };
  }, [accountId]);

  // The whole record is read again just before the save, so a pause or a
  // cap changed meanwhile elsewhere is kept.
  const save = async () => {
    const el = input.current;
    if (!el) return;
    const pin = el.value.trim();
    setBadForm(!pinFormOk(pin));
    if (!pinFormOk(pin)) {
      setSaved(false);
      return;
    }
    try {
      const s = (await Api.accountSettings(accountId)) as Record<string, unknown>;
      await Api.saveAccountSettings(accountId, { ...s, hiddenPin: pin });
    } catch {
      return;
    }
    if (input.current && input.current.value.trim() === pin) input.current.value = pin;
    setSaved(true);
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      setSaved(false);
    }, PIN_SAVED_MS);
  };

  return (
    <span className="pin-field">
      <input
        ref={input}
        type="password"
        autoComplete="off"
        aria-label="Mã ẩn trò chuyện"
        aria-invalid={badForm}
        inputMode="numeric"
        placeholder="(không có)"
        onBlur={() => void save()}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void save();
          }
        }}
      />
      {saved && <span className="ok">✓</span>}
      {badForm ? (
        <span className="err small" role="alert">
          {PIN_FORM_TEXT}
        </span>
      ) : (
        <span className="muted small">{PIN_HINT}</span>
      )}
    </span>
  );
}

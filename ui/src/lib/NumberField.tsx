// The number field every screen uses. While the user edits, the field shows
// exactly what was typed (an empty field included), so a Backspace never
// snaps it to a minimum that the next digits are then appended to. Every
// change hands the owner the value as it will be used, already clamped; on
// blur the field shows that value.
import { useState, type InputHTMLAttributes } from "react";

export interface NumberBounds {
  min: number;
  max?: number;
  // true (the default): whole numbers only; a fraction is cut off
  whole?: boolean;
}

// The value a typed text stands for: a number within the bounds; an empty or
// unreadable text gives the minimum. Whole values stay safe integers, so the
// core never receives a fraction or an exponent form where it reads integers.
export function clampNumber(text: string, { min, max, whole = true }: NumberBounds): number {
  const t = text.trim();
  let n = t === "" ? NaN : Number(t);
  if (!Number.isFinite(n)) return min;
  if (whole) n = Math.min(Math.max(Math.trunc(n), Number.MIN_SAFE_INTEGER), Number.MAX_SAFE_INTEGER);
  if (n < min) n = min;
  if (max !== undefined && n > max) n = max;
  return n;
}

type Passed = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type" | "min" | "max" | "step">;

export function NumberField({
  value,
  onChange,
  min,
  max,
  whole = true,
  onFocus,
  onBlur,
  ...rest
}: Passed &
  NumberBounds & {
    value: number;
    onChange: (value: number) => void;
  }) {
  // the typed text while the field has the focus; null otherwise
  const [typed, setTyped] = useState<string | null>(null);
  const bounds = { min, max, whole };
  return (
    <input
      {...rest}
      type="number"
      min={min}
      max={max}
      step={whole ? 1 : "any"}
      inputMode={whole ? "numeric" : "decimal"}
      value={typed ?? String(value)}
      onFocus={(e) => {
        setTyped(String(value));
        onFocus?.(e);
      }}
      onChange={(e) => {
        setTyped(e.target.value);
        const n = clampNumber(e.target.value, bounds);
        if (n !== value) onChange(n);
      }}
      onBlur={(e) => {
        setTyped(null);
        const n = clampNumber(e.target.value, bounds);
        if (n !== value) onChange(n);
        onBlur?.(e);
      }}
    />
  );
}

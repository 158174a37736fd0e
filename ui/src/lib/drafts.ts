// Unsent form fields kept in memory for the page's lifetime, so a screen that
// is left and opened again shows its form as it was.
import { useEffect, useState, type Dispatch, type SetStateAction } from "react";

const drafts = new Map<string, unknown>();

export function useDraft<T>(key: string, initial: () => T, override?: T): [T, Dispatch<SetStateAction<T>>] {
  const [value, setValue] = useState<T>(() => {
    if (override !== undefined) return override;
    if (drafts.has(key)) return drafts.get(key) as T;
    return initial();
  });
  useEffect(() => {
    drafts.set(key, value);
  }, [key, value]);
  return [value, setValue];
}

export function clearDrafts(prefix: string): void {
  for (const k of [...drafts.keys()]) if (k.startsWith(prefix)) drafts.delete(k);
}

export function draftValue(key: string): unknown {
  return drafts.get(key);
}

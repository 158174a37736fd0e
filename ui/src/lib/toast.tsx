// The frame's one toast: a new text replaces the shown one, and every toast's
// 4-second timer clears whatever is shown when it runs out.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { errorText } from "./format";
import { isCovered, watchCovered } from "./viewport";

export const TOAST_MS = 4000;

type ShowToast = (text: string) => void;

export const ToastContext = createContext<ShowToast>(() => {});

export function useToast(): ShowToast {
  return useContext(ToastContext);
}

export function useToastState(): [string | null, ShowToast] {
  const [text, setText] = useState<string | null>(null);
  const timers = useRef(new Set<number>());
  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const t of all) window.clearTimeout(t);
      all.clear();
    };
  }, []);
  const show = useCallback((t: string) => {
    setText(t);
    const id = window.setTimeout(() => {
      timers.current.delete(id);
      setText(null);
    }, TOAST_MS);
    timers.current.add(id);
  }, []);
  return [text, show];
}

// run(action, successText): never rethrows; a failure shows its error text.
export function useRunWithToast(): (action: () => Promise<unknown>, successText?: string) => Promise<void> {
  const toast = useToast();
  return useCallback(
    async (action, successText) => {
      try {
        await action();
        if (successText) toast(successText);
      } catch (e) {
        toast(errorText(e));
      }
    },
    [toast],
  );
}

// Bottom centre, or at the top while an account window covers the content
// area, so that the native view never hides it.
export function ToastArea({ text }: { text: string | null }) {
  const [covered, setCovered] = useState(isCovered);
  useEffect(() => {
    setCovered(isCovered());
    return watchCovered(setCovered);
  }, []);
  if (text === null) return null;
  return (
    <div className={covered ? "toast toast-top" : "toast"} role="status" aria-live="polite">
      {text}
    </div>
  );
}

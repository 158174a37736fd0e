// The in-page prompt and confirm. One dialog at a time; opening another
// resolves the one it replaces as cancelled, so no caller waits forever.
// While a dialog is open the account windows are parked, since a native view
// would cover the page's modal.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { setDialogOpen } from "./viewport";

export interface PromptOptions {
  okLabel?: string;
  placeholder?: string;
}
export interface ConfirmOptions {
  okLabel?: string;
  danger?: boolean;
}

export interface Dialogs {
  prompt(message: string, initial?: string, opts?: PromptOptions): Promise<string | null>;
  confirm(message: string, opts?: ConfirmOptions): Promise<boolean>;
}

const outside: Dialogs = {
  prompt: async () => null,
  confirm: async () => false,
};

const DialogContext = createContext<Dialogs>(outside);

export function useDialogs(): Dialogs {
  return useContext(DialogContext);
}

interface Open {
  seq: number;
  kind: "prompt" | "confirm";
  message: string;
  initial: string;
  okLabel: string;
  placeholder?: string;
  danger: boolean;
  // ok: the typed text (prompt) or true; cancel: null / false
  settle(ok: boolean, text: string): void;
  // settles and closes, unless another dialog has replaced this one
  finish(ok: boolean, text: string): void;
}

export function DialogProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState<Open | null>(null);
  const current = useRef<Open | null>(null);
  const seq = useRef(0);
  // the control that had the focus when the first of a run of dialogs opened
  const opener = useRef<HTMLElement | null>(null);

  const show = useCallback((d: Omit<Open, "seq" | "finish" | "settle">, settle: (ok: boolean, text: string) => void) => {
    const replaced = current.current;
    const entry: Open = {
      ...d,
      seq: ++seq.current,
      settle,
      finish: (ok, text) => {
        if (current.current !== entry) return;
        current.current = null;
        setOpen(null);
        setDialogOpen(false);
        const back = opener.current;
        opener.current = null;
        if (back && back.isConnected) back.focus();
        settle(ok, text);
      },
    };
    if (!replaced) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    current.current = entry;
    // The replaced dialog's caller hears "cancelled" instead of nothing.
    if (replaced) replaced.settle(false, "");
    setOpen(entry);
    setDialogOpen(true);
  }, []);

  const dialogs = useMemo<Dialogs>(
    () => ({
      prompt: (message, initial = "", opts = {}) =>
        new Promise((resolve) =>
          show(
            {
              kind: "prompt",
              message,
              initial,
              okLabel: opts.okLabel ?? "OK",
              placeholder: opts.placeholder,
              danger: false,
            },
            (ok, text) => resolve(ok ? text : null),
          ),
        ),
      confirm: (message, opts = {}) =>
        new Promise((resolve) =>
          show(
            { kind: "confirm", message, initial: "", okLabel: opts.okLabel ?? "OK", danger: opts.danger ?? false },
            (ok) => resolve(ok),
          ),
        ),
    }),
    [show],
  );

  // Closing the page with a dialog open: the account windows come back.
  useEffect(() => () => setDialogOpen(false), []);

  return (
    <DialogContext.Provider value={dialogs}>
      {children}
      {open && <DialogBox key={open.seq} d={open} />}
    </DialogContext.Provider>
  );
}

function DialogBox({ d }: { d: Open }) {
  const [text, setText] = useState(d.initial);
  const input = useRef<HTMLInputElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLFormElement>(null);

  useEffect(() => {
    if (d.kind === "prompt" && input.current) {
      input.current.focus();
      input.current.select();
    } else {
      cancel.current?.focus();
    }
  }, [d]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        d.finish(false, "");
      } else if (e.key === "Tab" && box.current) {
        // Tab and Shift+Tab go round the dialog's own controls only.
        const items = [...box.current.querySelectorAll<HTMLElement>("input, button, select, textarea")].filter(
          (el) => !(el as HTMLButtonElement).disabled,
        );
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        const at = document.activeElement;
        if (!box.current.contains(at)) {
          e.preventDefault();
          first.focus();
        } else if (e.shiftKey && at === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && at === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [d]);

  const okClass = d.danger ? "danger" : "primary";
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) d.finish(false, "");
      }}
    >
      <form
        ref={box}
        className="dialog"
        role="dialog"
        aria-modal="true"
        onSubmit={(e) => {
          e.preventDefault();
          d.finish(true, text);
        }}
      >
        <div className="dialog-message">{d.message}</div>
        {d.kind === "prompt" && (
          <input
            ref={input}
            value={text}
            spellCheck={false}
            placeholder={d.placeholder}
            onChange={(e) => setText(e.target.value)}
          />
        )}
        <div className="dialog-buttons">
          <button type="button" ref={cancel} onClick={() => d.finish(false, "")}>
            Huỷ
          </button>
          <button type="submit" className={okClass}>
            {d.okLabel}
          </button>
        </div>
      </form>
    </div>
  );
}

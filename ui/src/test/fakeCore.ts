// A stand-in core for tests: answers commands from a table of functions,
// records every call, and pushes events to the front end's listeners.
import { setTransport, type Transport } from "../transport";

export type Answer = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeCore {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  answers: Record<string, Answer> = {};
  listeners = new Map<string, Set<(p: unknown) => void>>();

  constructor(answers: Record<string, Answer> = {}) {
    this.answers = answers;
  }

  transport(): Transport {
    return {
      invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
        this.calls.push({ cmd, args });
        const a = this.answers[cmd];
        if (!a) return Promise.reject(`Chưa hỗ trợ: ${cmd}`) as Promise<T>;
        try {
          return Promise.resolve(a(args)) as Promise<T>;
        } catch (e) {
          return Promise.reject(e) as Promise<T>;
        }
      },
      listen: <T>(event: string, handler: (p: T) => void) => {
        if (!this.listeners.has(event)) this.listeners.set(event, new Set());
        const set = this.listeners.get(event)!;
        const fn = handler as (p: unknown) => void;
        set.add(fn);
        return Promise.resolve(() => {
          set.delete(fn);
        });
      },
    };
  }

  install(): this {
    setTransport(this.transport());
    return this;
  }

  emit(event: string, payload: unknown = null): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn(payload);
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function account(over: Partial<Record<string, unknown>> & { id: string }) {
  return {
    name: `Tài khoản ${over.id}`,
    kind: "zalo",
    zaloName: null,
    status: "new",
    createdAt: 1_700_000_000,
    lastSeen: null,
    avatar: null,
    fbProfileId: null,
    fbProfileName: null,
    fbProfileKind: null,
    ...over,
  };
}

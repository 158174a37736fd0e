import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, NO_CORE_TEXT, resetTransport, setTransport, type Transport } from "./transport";

// A stand-in for the shell's page object: answers from a table, fans events out.
function fakeInternals(answers: Record<string, { ok: boolean; value: unknown }>) {
  const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
  const calls: Array<{ cmd: string; args: unknown }> = [];
  return {
    calls,
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      const a = answers[cmd] ?? { ok: false, value: `Command ${cmd} not allowed by ACL` };
      return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
    },
    listen(event: string, fn: (m: { event: string; payload: unknown }) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return () => listeners.get(event)!.delete(fn);
    },
    emit(event: string, payload: unknown) {
      for (const fn of listeners.get(event) ?? []) fn({ event, payload });
    },
  };
}

afterEach(() => {
  resetTransport();
  delete window.__VIREOLAN_INTERNALS__;
});

describe("transport over the shell's page object", () => {
  it("sends the command with its arguments, an empty object when none", async () => {
    const fake = fakeInternals({ facebook_user_agents: { ok: true, value: [{ key: "desktop", label: "Máy tính" }] } });
    window.__VIREOLAN_INTERNALS__ = fake;
    await expect(invoke("facebook_user_agents")).resolves.toEqual([{ key: "desktop", label: "Máy tính" }]);
    await invoke("facebook_user_agents", { accountId: "a1" });
    expect(fake.calls).toEqual([
      { cmd: "facebook_user_agents", args: {} },
      { cmd: "facebook_user_agents", args: { accountId: "a1" } },
    ]);
  });

  it("rejects with the core's error text unchanged", async () => {
    window.__VIREOLAN_INTERNALS__ = fakeInternals({ rename_batch: { ok: false, value: "Tên chiến dịch không được trống" } });
    await expect(invoke("rename_batch", { id: "b1", name: " " })).rejects.toBe("Tên chiến dịch không được trống");
    await expect(invoke("add-jobs")).rejects.toBe("Command add-jobs not allowed by ACL");
  });

  it("hands listeners the payload only, until they unsubscribe", async () => {
    const fake = fakeInternals({});
    window.__VIREOLAN_INTERNALS__ = fake;
    const seen: unknown[] = [];
    const stop = await listen("window-busy", (p) => seen.push(p));
    fake.emit("window-busy", { accountId: "a1", busy: true, note: "" });
    fake.emit("jobs-changed", null);
    stop();
    fake.emit("window-busy", { accountId: "a1", busy: false, note: "" });
    expect(seen).toEqual([{ accountId: "a1", busy: true, note: "" }]);
  });

  it("rejects clearly when there is no core to talk to", async () => {
    await expect(invoke("list_accounts")).rejects.toBe(NO_CORE_TEXT);
    await expect(listen("jobs-changed", () => {})).rejects.toBe(NO_CORE_TEXT);
  });

  it("finds a page object that arrives after the module loaded", async () => {
    await expect(invoke("app_settings")).rejects.toBe(NO_CORE_TEXT);
    window.__VIREOLAN_INTERNALS__ = fakeInternals({ app_settings: { ok: true, value: { notifications: true } } });
    await expect(invoke("app_settings")).resolves.toEqual({ notifications: true });
  });
});

describe("a replaced transport", () => {
  it("takes every call until reset", async () => {
    const fake: Transport = {
      invoke: vi.fn(async () => "từ bản giả" as never),
      listen: vi.fn(async () => () => {}),
    };
    setTransport(fake);
    await expect(invoke("list_jobs", { limit: 5 })).resolves.toBe("từ bản giả");
    await listen("jobs-changed", () => {});
    expect(fake.invoke).toHaveBeenCalledWith("list_jobs", { limit: 5 });
    expect(fake.listen).toHaveBeenCalledWith("jobs-changed", expect.any(Function));
    resetTransport();
    await expect(invoke("list_jobs")).rejects.toBe(NO_CORE_TEXT);
  });
});

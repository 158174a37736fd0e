import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LiveStatus } from "../lib/api";
import { DialogProvider } from "../lib/dialogs";
import { ToastContext } from "../lib/toast";
import { resetViewportRegistry } from "../lib/viewport";
import { account, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { FacebookAccountPane } from "./FacebookAccountPane";
import { FacebookView, LIVE_RECHECK_MS } from "./FacebookView";
import { setFacebookSites } from "./urls";
import { pagePath, paneState, siteOrigin, statusLine } from "./view";

describe("status texts", () => {
  const open = (o: LiveStatus): LiveStatus => ({ windowOpen: true, ...o });
  it.each<[LiveStatus | null, string, string]>([
    [null, "Cửa sổ chưa mở · chưa chạy", "muted"],
    [{ windowOpen: false, loggedIn: false }, "Cửa sổ chưa mở · chưa chạy", "muted"],
    [open({ checkpoint: true, loggedIn: true, variant: "comet" }), "Facebook yêu cầu xác minh: làm theo hướng dẫn trên trang · giao diện React (Comet)", "err"],
    [open({ unsupported: true }), "Facebook báo trình duyệt không hỗ trợ: chọn giao diện khác rồi Áp dụng · đang tải…", "err"],
    [open({ blocked: true, variant: "bloks" }), "Facebook báo tạm thời bị chặn · giao diện lite (Bloks)", "err"],
    [open({ loggedIn: true, variant: "mtouch", fbName: "Lan", fbProfileKind: "page" }), "Đã đăng nhập · giao diện cơ bản (mtouch) · đang dùng: Lan (trang)", "ok"],
    [open({ loggedIn: true, variant: "comet", fbName: "Lan", fbProfileKind: "personal" }), "Đã đăng nhập · giao diện React (Comet) · đang dùng: Lan", "ok"],
    [open({ loginPage: true, variant: "other" }), "Đang chờ bạn đăng nhập trên trang · đang tải…", "warn"],
    [open({}), "Đang tải… · đang tải…", "warn"],
  ])("statusLine %o", (live, text, cls) => {
    expect(statusLine(live)).toEqual({ text, cls });
  });

  it.each<[LiveStatus | null, string, string]>([
    [null, "Chưa chạy", "muted"],
    [{ windowOpen: true, loggedIn: true, checkpoint: true }, "Đang chạy, đã đăng nhập", "ok"],
    [{ windowOpen: true, checkpoint: true, loginPage: true }, "Facebook yêu cầu xác minh", "err"],
    [{ windowOpen: true, loginPage: true }, "Đang chờ đăng nhập", "err"],
    [{ windowOpen: true }, "Đang tải…", "err"],
  ])("paneState %o", (live, text, cls) => {
    expect(paneState(live)).toEqual({ text, cls });
  });

  it("origins and the page path", () => {
    expect(siteOrigin("desktop")).toBe("https://www.facebook.com");
    expect(siteOrigin("iphone")).toBe("https://m.facebook.com");
    setFacebookSites({ desktop: "http://127.0.0.1:41234", mobile: "http://127.0.0.1:41235" });
    try {
      expect(siteOrigin("desktop")).toBe("http://127.0.0.1:41234");
      expect(siteOrigin("iphone")).toBe("http://127.0.0.1:41235");
    } finally {
      setFacebookSites(null);
    }
    expect(pagePath("https://www.facebook.com/groups/123/")).toBe("/groups/123/");
    expect(pagePath("https://m.facebook.com/" + "a".repeat(50))).toBe("/" + "a".repeat(39) + "…");
  });
});

let core: FakeCore;
let toasts: string[];
let settings: Record<string, unknown>;
beforeEach(() => {
  toasts = [];
  settings = { fbUserAgent: "desktop", schedulerPaused: false, dailyCap: 50 };
  resetViewportRegistry();
  core = new FakeCore({
    facebook_user_agents: () => [
      { key: "desktop", label: "Máy tính" },
      { key: "iphone", label: "iPhone" },
    ],
    account_settings: () => ({ ...settings }),
    save_account_settings: (a) => {
      settings = a.settings as Record<string, unknown>;
      return null;
    },
    reload_account_window: () => null,
    zalo_call: () => null,
    set_zalo_viewport: () => null,
    fb_list_profiles: () => [
      { name: "Lan", active: true, kind: "personal" },
      { name: "Shop Lan", active: false, kind: "page" },
    ],
    fb_switch_profile: (a) => ({ fbName: a.name }),
  }).install();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetTransport();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

async function mount(live: LiveStatus | null, refreshLive = vi.fn(async () => {})) {
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <FacebookView account={account({ id: "f1", name: "FB Shop", kind: "facebook" }) as never} live={live} refreshLive={refreshLive} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
  return refreshLive;
}

const apply = () => screen.getByRole("button", { name: "Áp dụng & mở lại" }) as HTMLButtonElement;

describe("FacebookView", () => {
  it("applies a mobile preset: saves, reloads, narrows the stage and navigates on the mobile site", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const refresh = await mount({ windowOpen: true, loggedIn: false, loginPage: true });
    expect(apply().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Giao diện"), { target: { value: "desktop" } });
    expect(apply().disabled).toBe(true);
    expect(screen.getByTestId("fb-placeholder").className).not.toContain("mobile");
    fireEvent.click(screen.getByRole("button", { name: "Trang chủ" }));
    await flush();
    expect(core.callsOf("zalo_call").at(-1)).toEqual({
      accountId: "f1", method: "navigate", params: { url: "https://www.facebook.com/" }, timeoutMs: null,
    });

    fireEvent.change(screen.getByLabelText("Giao diện"), { target: { value: "iphone" } });
    expect(apply().disabled).toBe(false);
    fireEvent.click(apply());
    await flush();
    expect(settings).toEqual({ fbUserAgent: "iphone", schedulerPaused: false, dailyCap: 50 });
    expect(core.callsOf("reload_account_window")).toEqual([{ accountId: "f1" }]);
    expect(toasts).toEqual(["Đã mở lại Facebook với giao diện mới."]);
    expect(apply().disabled).toBe(true);
    expect(screen.getByTestId("fb-placeholder").className).toContain("mobile");
    expect(refresh).not.toHaveBeenCalled();
    await act(async () => {
      vi.advanceTimersByTime(LIVE_RECHECK_MS);
    });
    expect(refresh).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("button", { name: "Nhóm đã tham gia" }));
    await flush();
    expect((core.callsOf("zalo_call").at(-1)?.params as { url: string }).url).toBe("https://m.facebook.com/groups/joins/");
    // No profile controls while not logged in.
    expect(screen.queryByRole("button", { name: "Hồ sơ…" })).toBeNull();
  });

  it("reads profiles only while logged in and cannot switch to the active one", async () => {
    await mount({ windowOpen: true, loggedIn: true, variant: "comet", fbName: "Lan" });
    fireEvent.click(screen.getByRole("button", { name: "Hồ sơ…" }));
    await flush();
    const sel = screen.getByLabelText("Hồ sơ") as HTMLSelectElement;
    expect(sel.value).toBe("Lan");
    expect([...sel.options].map((o) => o.textContent)).toEqual(["Lan (đang dùng)", "Shop Lan"]);
    const sw = () => screen.getByRole("button", { name: "Chuyển" }) as HTMLButtonElement;
    expect(sw().disabled).toBe(true);
    fireEvent.change(sel, { target: { value: "Shop Lan" } });
    fireEvent.click(sw());
    await flush();
    expect(core.callsOf("fb_switch_profile")).toEqual([{ accountId: "f1", name: "Shop Lan" }]);
    expect(toasts.at(-1)).toBe(
      'Facebook đang dùng hồ sơ "Shop Lan". Nhóm của hồ sơ này: bấm "Đọc từ Facebook" ở tab Nhóm nếu chưa đọc.',
    );
    expect([...sel.options].map((o) => o.textContent)).toEqual(["Lan", "Shop Lan (đang dùng)"]);
    expect(sw().disabled).toBe(true);
  });

  it("parks the account window when the view closes", async () => {
    await mount(null);
    expect(core.callsOf("set_zalo_viewport").at(-1)?.visible).toBe(true);
    cleanup();
    await flush();
    expect(core.callsOf("set_zalo_viewport").at(-1)).toEqual({ accountId: "f1", x: 0, y: 0, w: 0, h: 0, visible: false });
  });
});

describe("FacebookAccountPane", () => {
  it("shows the notice, the stored state and the page rows", () => {
    render(
      <FacebookAccountPane
        account={account({ id: "f1", name: "FB Shop", kind: "facebook", status: "checkpoint", zaloName: "lan" }) as never}
        live={{ windowOpen: true, loggedIn: false, checkpoint: true, host: "m.facebook.com", url: "https://m.facebook.com/checkpoint/", userAgent: "UA/1", variant: "mtouch" }}
      />,
    );
    expect(screen.getByText(/Tài khoản này chưa đăng nhập Facebook/)).toBeTruthy();
    expect(screen.getByText("L").className).toContain("overview-letter");
    // the live row and the stored status row
    expect(screen.getAllByText("Facebook yêu cầu xác minh").map((e) => e.className)).toEqual(["err", "err"]);
    expect(screen.getByText("cơ bản (mtouch)")).toBeTruthy();
    expect(screen.getByTitle("https://m.facebook.com/checkpoint/").textContent).toBe("m.facebook.com/checkpoint/");
    expect(screen.getByTitle("UA/1")).toBeTruthy();
  });
});

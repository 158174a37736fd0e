import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { clearDrafts, draftValue, useDraft } from "./drafts";
import { storageGet, storageGetJson, storageSet } from "./storage";

afterEach(() => {
  localStorage.clear();
  clearDrafts("");
  vi.restoreAllMocks();
});

describe("local storage", () => {
  it("keeps values under the vireolan: prefix; null removes", () => {
    storageSet("export_dir", "/home/u/Xuất");
    expect(localStorage.getItem("vireolan:export_dir")).toBe("/home/u/Xuất");
    expect(storageGet("export_dir")).toBe("/home/u/Xuất");
    storageSet("export_dir", null);
    expect(localStorage.getItem("vireolan:export_dir")).toBeNull();
    expect(storageGet("export_dir")).toBeNull();
  });

  it("reads JSON with a fallback for absent or broken values", () => {
    expect(storageGetJson("imported_members:a1", [])).toEqual([]);
    localStorage.setItem("vireolan:imported_members:a1", "[{\"id\":\"u1\"}]");
    expect(storageGetJson("imported_members:a1", [])).toEqual([{ id: "u1" }]);
    localStorage.setItem("vireolan:imported_members:a1", "[{");
    expect(storageGetJson("imported_members:a1", ["x"])).toEqual(["x"]);
  });

  it("swallows storage failures", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(() => storageSet("splitImages", "1")).not.toThrow();
    expect(storageGet("splitImages")).toBeNull();
  });
});

function Field({ k, override }: { k: string; override?: string }) {
  const [v, setV] = useDraft(k, () => "mặc định", override);
  return <input value={v} onChange={(e) => setV(e.target.value)} />;
}

describe("drafts", () => {
  it("survive the screen being left and opened again; override wins", () => {
    const first = render(<Field k="send:a1:text" />);
    const input = first.container.querySelector("input")!;
    expect(input.value).toBe("mặc định");
    act(() => {
      // React listens to the native input event
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "chưa gửi");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    first.unmount();
    const again = render(<Field k="send:a1:text" />);
    expect(again.container.querySelector("input")!.value).toBe("chưa gửi");
    again.unmount();
    const over = render(<Field k="send:a1:text" override="từ danh bạ" />);
    expect(over.container.querySelector("input")!.value).toBe("từ danh bạ");
    over.unmount();
    expect(draftValue("send:a1:text")).toBe("từ danh bạ");
  });

  it("clearDrafts removes only keys with the prefix", () => {
    render(<Field k="send:a1:text" />).unmount();
    render(<Field k="send:a10:text" />).unmount();
    render(<Field k="fbcompose:a1:text" />).unmount();
    clearDrafts("send:a1:");
    expect(draftValue("send:a1:text")).toBeUndefined();
    expect(draftValue("send:a10:text")).toBe("mặc định");
    expect(draftValue("fbcompose:a1:text")).toBe("mặc định");
  });
});
